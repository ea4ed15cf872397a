#pragma once
// The first-run wizard: what is configured and which step comes next, the steps that have no
// home elsewhere (the Anthropic key, the telemetry choice, completion with the first briefing),
// and the Google sign-in of an account (its OAuth client file and the consent, received by a
// short-lived listener on the loopback interface).
#include "gmail_client.h"

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace backend {

// The wizard's steps in display order.
inline constexpr std::array<const char*, 9> WIZARD_STEPS = {
    "welcome", "anthropic_key", "add_account", "access_pin", "remote_access",
    "push",    "telemetry",     "schedule",    "finish"};

inline constexpr const char* ANTHROPIC_KEY_PREFIX = "sk-ant-";
inline constexpr const char* GENERIC_SECRET_KEY_PREFIX = "sk-";

// Set by sandbox mode: the app runs against the built-in Gmail emulator.
inline constexpr const char* SANDBOX_ENV = "NIMBAL_EMAIL_SANDBOX";

struct WizardStatus {
    bool setup_completed = false;
    bool has_anthropic_key = false;
    bool has_ntfy_topic = false;
    bool has_access_pin = false;
    bool telemetry_decided = false;
    int accounts_count = 0;
    int enabled_accounts_count = 0;
    std::string site_url;
    std::string next_step;
};

// Computed from the settings on every call; writes nothing.
WizardStatus get_status();
// The status as the wizard's status endpoint answers it (with the step list and, beyond the
// status, whether this is sandbox mode and whether remote access exists in this build).
nlohmann::ordered_json status_dict();
// Records when the wizard was first polled, and one telemetry event per change of step.
void note_setup_progress(const std::string& next_step);

// One tiny request with the key (trimmed); never throws. The message says what happened.
std::pair<bool, std::string> test_anthropic_key(const std::string& key);
// Saves the trimmed key and drops the cached configuration.
void save_anthropic_key(const std::string& key);
// Saves setup_completed = true and drops the cached configuration.
void mark_complete();
// The telemetry choice; mints the install id when there is none.
void set_telemetry_opt_ins(bool events, bool crashes);
// The remote-access step: provisions this install's tunnel and starts the daemon. Throws
// RemoteAccessRefused without a PIN or a provisioning service, std::runtime_error with the
// service's failure.
nlohmann::json provision_remote_access();
// The remote-access step passed over; remote access can be set up later.
void skip_remote_access();
// Completion: marks setup complete and returns whole seconds since the wizard was first polled
// (0 when unknown or when the clock went backwards).
int complete_setup();
// Claims the first briefing (once per installation, also against two completions at the same
// instant) and runs the daily routine; a failure is logged and gives the claim back.
void trigger_first_briefing();

// Validates the PIN, then stores its hash, a fresh signing key and (once) an install id in
// one settings save. Throws ValidationError with the rule's message. Returns the install id.
std::string set_access_pin(const std::string& pin);

// ---- Google sign-in ----

inline constexpr int OAUTH_TIMEOUT_SECONDS = 180;
const std::vector<std::string>& oauth_scopes();

// Stores the uploaded OAuth client file as credentials/<name>/client_secret.json (0600).
// Throws ValidationError with a user-facing message for a bad name, text that is not UTF-8,
// invalid JSON or a document that is not an OAuth client file; nothing is written then.
std::filesystem::path save_client_secret(const std::string& account_name,
                                         const std::string& contents);

struct OAuthAttempt {
    std::string status = "idle";                    // "idle", "pending", "success" or "error"
    std::optional<double> started_at, completed_at; // seconds since the epoch
    std::string error;
    std::string auth_url;                    // the consent page of a pending attempt
    std::vector<std::string> labels_created; // by a successful attempt
};

// Starts an attempt (superseding any earlier one of the account) and returns at once with
// "pending" and the consent page to open. Throws ValidationError for a bad name and
// KeyLookupError when no client file can be found.
OAuthAttempt start_oauth(const std::string& account_name);
// The account's latest attempt in this process ("idle" when none).
OAuthAttempt oauth_status(const std::string& account_name);

// Creates every configured label the mailbox lacks; never renames or deletes one.
struct LabelCreation {
    std::vector<std::string> created, existing;
};
LabelCreation create_missing_labels(const GmailClient& client);

// The listener an attempt waits on for Google's redirect: an HTTP server on the loopback
// interface at a free port, supplied by the web layer; the attempt decides every answer.
struct RedirectRequest {
    std::string path;
    std::map<std::string, std::string> query;
};
struct RedirectPage {
    int status = 200;
    std::string html;
    // Called by the listener once the page has been written to the browser.
    std::function<void()> sent;
};
class RedirectListener {
  public:
    virtual ~RedirectListener() = default;
    virtual uint16_t port() const = 0;
};
using RedirectHandler = std::function<RedirectPage(const RedirectRequest&)>;
using RedirectListenerFactory =
    std::function<std::unique_ptr<RedirectListener>(RedirectHandler handler)>;
void set_redirect_listener_factory(RedirectListenerFactory factory);

namespace detail {
// How long an attempt waits for the redirect (OAUTH_TIMEOUT_SECONDS unless a test shortens it).
void set_oauth_timeout(std::chrono::milliseconds timeout);
// Waits until every attempt thread started so far has ended. Tests only.
void wait_for_oauth_attempts();
// Forgets every attempt and the last step reached. Tests only.
void reset_wizard_state();
} // namespace detail

} // namespace backend
