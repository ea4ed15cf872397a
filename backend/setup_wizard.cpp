#include "setup_wizard.h"

#include "accounts.h"
#include "auth.h"
#include "classifier.h"
#include "config.h"
#include "errors.h"
#include "login_guard.h"
#include "paths.h"
#include "runtime_settings.h"
#include "scheduler.h"
#include "support/anthropic.h"
#include "support/background.h"
#include "support/crypto.h"
#include "support/env.h"
#include "support/files.h"
#include "support/google_oauth.h"
#include "support/html.h"
#include "support/logging.h"
#include "support/text.h"
#include "support/timeutil.h"
#include "support/url.h"
#include "telemetry_init.h"
#include "tunnel.h"

#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace support;

namespace backend {
namespace {

Logger log_("backend.setup_wizard");

bool non_empty(const std::optional<std::string>& v) {
    return v && !trim(*v).empty();
}

bool is_true(const ordered_json& v) {
    return v.is_boolean() ? v.get<bool>() : v.is_number() ? v.get<double>() != 0 : false;
}

std::string text_of(const ordered_json& v) {
    return v.is_string() ? v.get<std::string>() : "";
}

std::mutex progress_mutex;
std::optional<std::string> last_step_reached;

double epoch_now() {
    return epoch_seconds(utc_now());
}

} // namespace

// ---- status ----

WizardStatus get_status() {
    const SettingsPtr settings = get_settings();
    const ordered_json stored = load_runtime_settings();
    WizardStatus st;
    st.setup_completed = is_true(stored["setup_completed"]);
    st.has_anthropic_key = non_empty(settings->anthropic_api_key);
    st.has_ntfy_topic = non_empty(settings->ntfy_topic);
    st.has_access_pin = pin_configured();
    st.telemetry_decided = !text_of(stored["install_id"]).empty();
    st.accounts_count = static_cast<int>(settings->accounts.size());
    st.enabled_accounts_count = static_cast<int>(settings->enabled_accounts().size());
    st.site_url = settings->site_url;
    const bool remote_decided =
        !text_of(stored["tunnel_subdomain"]).empty() || is_true(stored["remote_access_skipped"]);
    if (!st.has_anthropic_key)
        st.next_step = "anthropic_key";
    else if (st.enabled_accounts_count == 0)
        st.next_step = "add_account";
    else if (!st.has_access_pin)
        st.next_step = "access_pin";
    else if (!remote_decided)
        st.next_step = "remote_access";
    else if (!st.has_ntfy_topic)
        st.next_step = "push";
    else if (!st.telemetry_decided)
        st.next_step = "telemetry";
    else if (!st.setup_completed)
        st.next_step = "schedule";
    else
        st.next_step = "done";
    return st;
}

nlohmann::ordered_json status_dict() {
    const WizardStatus st = get_status();
    ordered_json steps = ordered_json::array();
    for (const char* step : WIZARD_STEPS)
        steps.push_back(step);
    return {{"setup_completed", st.setup_completed},
            {"has_anthropic_key", st.has_anthropic_key},
            {"has_ntfy_topic", st.has_ntfy_topic},
            {"has_access_pin", st.has_access_pin},
            {"telemetry_decided", st.telemetry_decided},
            {"accounts_count", st.accounts_count},
            {"enabled_accounts_count", st.enabled_accounts_count},
            {"site_url", st.site_url},
            {"next_step", st.next_step},
            {"available_steps", steps},
            // Beyond the status: the page skips the Google steps in sandbox mode, and says
            // plainly when this build has no remote access (no provisioning service).
            {"sandbox", env_get(SANDBOX_ENV) == "1"},
            {"remote_access_available", remote_access_available()}};
}

void note_setup_progress(const std::string& next_step) {
    if (next_step.empty()) return;
    if (next_step != "done") {
        mutate_runtime_settings([](ordered_json& s) {
            if (s["setup_started_at"].is_null()) s["setup_started_at"] = epoch_now();
        });
    }
    {
        std::lock_guard lock(progress_mutex);
        if (next_step == "done" || last_step_reached == next_step) return;
        last_step_reached = next_step;
    }
    try {
        track_safe_global(
            telemetry::SetupStepReached({.step = telemetry::parse_setup_step(next_step)}));
    } catch (const std::exception&) {
        // not a step the event knows: nothing to record
    }
}

// ---- the steps of this module ----

std::pair<bool, std::string> test_anthropic_key(const std::string& raw_key) {
    const std::string key = trim(raw_key);
    // The Anthropic prefix begins with the generic one: any key with the generic prefix passes.
    if (key.empty() || key.rfind(GENERIC_SECRET_KEY_PREFIX, 0) != 0)
        return {false, std::string("This does not look like an Anthropic API key (") +
                           ANTHROPIC_KEY_PREFIX + "\u2026)."};
    try {
        anthropic::ClientOptions options;
        options.api_key = key;
        options.max_retries = 1;
        options.timeout = std::chrono::seconds(30);
        const anthropic::Client client(std::move(options));
        anthropic::MessageRequest request;
        request.model = CLAUDE_MODEL;
        request.max_tokens = 8;
        request.messages = nlohmann::json::array({{{"role", "user"}, {"content", "ping"}}});
        client.create(request);
        return {true, "Key works."};
    } catch (const AnthropicApiError& e) {
        // An answer from Anthropic refuses the key; no answer means it was never asked.
        if (e.status) return {false, std::string("Anthropic rejected the key: ") + e.what()};
        return {false, std::string("Could not reach Anthropic: ") + e.what()};
    } catch (const std::exception& e) {
        return {false, std::string("Could not reach Anthropic: ") + e.what()};
    }
}

void save_anthropic_key(const std::string& key) {
    save_runtime_settings({{"anthropic_api_key", trim(key)}});
    clear_settings_cache();
}

void mark_complete() {
    save_runtime_settings({{"setup_completed", true}});
    clear_settings_cache();
}

void set_telemetry_opt_ins(bool events, bool crashes) {
    mutate_runtime_settings([&](ordered_json& s) {
        s["telemetry_opt_in"] = events;
        s["crash_reports_opt_in"] = crashes;
        if (text_of(s["install_id"]).empty()) s["install_id"] = uuid4();
    });
}

nlohmann::json provision_remote_access() {
    if (!remote_access_available()) throw RemoteAccessRefused(REMOTE_ACCESS_UNAVAILABLE_MESSAGE);
    require_pin_for_remote_access();
    std::string install_id;
    mutate_runtime_settings([&](ordered_json& s) {
        if (text_of(s["install_id"]).empty()) s["install_id"] = uuid4();
        install_id = text_of(s["install_id"]);
    });
    nlohmann::json response = provision_tunnel(install_id);
    clear_settings_cache(); // the site URL changed
    try {
        start_cloudflared();
    } catch (const std::exception&) {
        log_.exception("start_cloudflared during provisioning failed; banner will show error");
    }
    return response;
}

void skip_remote_access() {
    save_runtime_settings({{"remote_access_skipped", true}});
}

int complete_setup() {
    const ordered_json started = load_runtime_settings()["setup_started_at"];
    mark_complete();
    if (!started.is_number()) return 0;
    const double elapsed = epoch_now() - started.get<double>();
    return elapsed > 0 ? static_cast<int>(std::floor(elapsed)) : 0;
}

void trigger_first_briefing() {
    // Claimed in one locked read-modify-write of the settings, so that two completions at the
    // same instant cannot both start it.
    bool claimed = false;
    mutate_runtime_settings([&](ordered_json& s) {
        if (is_true(s["first_brief_done"])) return;
        s["first_brief_done"] = true;
        claimed = true;
    });
    if (!claimed) {
        log_.info("first briefing already run; skipping");
        return;
    }
    try {
        run_daily_briefing_now();
    } catch (const std::exception&) {
        log_.exception("first briefing failed");
        save_runtime_settings({{"first_brief_done", false}});
    }
}

std::string set_access_pin(const std::string& pin) {
    validate_pin(pin);
    const bool long_enough = pin_long_enough_for_remote(pin);
    if (!long_enough && is_true(load_runtime_settings()["remote_access_enabled"]))
        throw ValidationError(REMOTE_PIN_TOO_SHORT_MESSAGE);
    const std::string pin_hash = hash_pin(pin);
    const auto saved = mutate_runtime_settings([&](ordered_json& s) {
        // Again under the settings lock: remote access may have been switched on meanwhile.
        if (!long_enough && is_true(s["remote_access_enabled"]))
            throw ValidationError(REMOTE_PIN_TOO_SHORT_MESSAGE);
        s["access_pin_hash"] = pin_hash;
        s["access_pin_long"] = long_enough;
        s["session_secret"] = uuid4(true) + uuid4(true);
        if (text_of(s["install_id"]).empty()) s["install_id"] = uuid4();
    });
    end_all_sessions();
    clear_login_failures();
    return saved["install_id"].get<std::string>();
}

// ---- Google sign-in ----

const std::vector<std::string>& oauth_scopes() {
    return gmail_scopes();
}

namespace {

std::filesystem::path account_dir(const std::string& name) {
    return credentials_dir() / name;
}

// The account's own client file when it is a regular file, else the shared one.
std::filesystem::path resolve_client_secret(const std::filesystem::path& dir) {
    std::error_code ec;
    const auto own = dir / "client_secret.json";
    if (std::filesystem::is_regular_file(own, ec)) return own;
    return credentials_dir() / "client_secret.json";
}

// The attempts of this process: the latest per account.
struct AttemptRecord {
    OAuthAttempt state;
    std::string attempt_id;
};
std::mutex oauth_mutex;
std::map<std::string, AttemptRecord> oauth_states;
std::condition_variable attempts_done;
int attempts_running = 0;

std::mutex factory_mutex;
RedirectListenerFactory listener_factory;

std::atomic<long long> oauth_timeout_ms{OAUTH_TIMEOUT_SECONDS * 1000LL};

// The answer of one attempt's listener, handed from the listener's thread to the attempt's.
struct Redirect {
    std::mutex mutex;
    std::condition_variable arrived;
    bool done = false;
    bool answered = false; // the page of the redirect reached the browser
    std::optional<std::string> code;
    std::string error;
};

std::string page(const std::string& title, const std::string& text) {
    return "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>" +
           html_escape(title) +
           "</title><meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
           "</head><body style=\"font-family: system-ui, sans-serif; max-width: 36rem; margin: "
           "4rem auto; padding: 0 1rem; line-height: 1.5\"><h1>" +
           html_escape(title) + "</h1><p>" + html_escape(text) + "</p></body></html>";
}

void end_attempt(const std::string& account, const std::string& attempt_id, bool ok,
                 const std::string& error, std::vector<std::string> labels_created = {}) {
    {
        std::lock_guard lock(oauth_mutex);
        const auto it = oauth_states.find(account);
        if (it == oauth_states.end() || it->second.attempt_id != attempt_id) {
            log_.info("OAuth attempt {} for {} was superseded", attempt_id.substr(0, 8), account);
            return;
        }
        OAuthAttempt done;
        done.status = ok ? "success" : "error";
        done.completed_at = epoch_now();
        done.error = error;
        done.labels_created = std::move(labels_created);
        it->second.state = std::move(done);
    }
    if (ok) log_.info("OAuth completed for {}", account);
    track_safe_global(telemetry::SetupOauthCompleted(
        {.ok = ok,
         .error_kind =
             ok ? std::nullopt
                : std::optional<telemetry::ErrorKind>(telemetry::ErrorKind::AccountAuth)}));
}

// The labels of a freshly authorised mailbox; their failure never fails the sign-in.
std::vector<std::string> create_labels_for(const Credentials& credentials,
                                           const std::string& account) {
    try {
        const GmailClient client(std::make_shared<CredentialSource>(credentials, ""), "");
        return create_missing_labels(client).created;
    } catch (const std::exception& e) {
        log_.warning("{}: the labels could not be created after sign-in: {}", account, e.what());
        return {};
    }
}

struct Flow {
    std::string account, attempt_id;
    std::filesystem::path dir;
    InstalledClient client;
    std::string verifier, state, redirect_uri;
    std::shared_ptr<Redirect> redirect;
    std::unique_ptr<RedirectListener> listener;
};

void run_oauth_flow(std::shared_ptr<Flow> flow) {
    set_thread_name("oauth-" + flow->account.substr(0, 6));
    std::string failure;
    std::optional<std::string> code;
    {
        std::unique_lock lock(flow->redirect->mutex);
        const bool arrived = flow->redirect->arrived.wait_for(
            lock, std::chrono::milliseconds(oauth_timeout_ms.load()),
            [&] { return flow->redirect->done; });
        if (!arrived)
            failure = "No answer from Google's sign-in within " +
                      std::to_string(oauth_timeout_ms.load() / 1000) +
                      " seconds. Start the sign-in again and finish it in the Google tab.";
        else if (flow->redirect->code)
            code = flow->redirect->code;
        else
            failure = flow->redirect->error;
        // The browser gets its page before the listener goes (a moment at most).
        if (arrived)
            flow->redirect->arrived.wait_for(lock, std::chrono::seconds(2),
                                             [&] { return flow->redirect->answered; });
    }
    flow->listener.reset(); // the redirect came or will never come: stop listening
    std::vector<std::string> labels;
    if (code) {
        try {
            Credentials credentials = exchange_authorization_code(
                flow->client, *code, flow->redirect_uri, flow->verifier, oauth_scopes());
            // Written even when the attempt was superseded meanwhile: the consent is real.
            save_authorized_user_file(flow->dir / "token.json", credentials);
            reset_account_manager();
            labels = create_labels_for(credentials, flow->account);
        } catch (const std::exception& e) {
            failure = std::string("Google did not accept the sign-in: ") + e.what();
        }
    }
    if (!failure.empty())
        log_.error("OAuth attempt {} for {} failed: {}", flow->attempt_id.substr(0, 8),
                   flow->account, failure);
    end_attempt(flow->account, flow->attempt_id, failure.empty(), failure, std::move(labels));
    std::lock_guard lock(oauth_mutex);
    --attempts_running;
    attempts_done.notify_all();
}

// What the listener answers: the redirect of this attempt ends it; anything else (another
// attempt's link, a stray request such as the favicon) gets an error page and changes nothing.
RedirectPage on_redirect(const std::shared_ptr<Redirect>& redirect, const std::string& state,
                         const RedirectRequest& request) {
    const auto value = [&](const char* key) -> std::string {
        const auto it = request.query.find(key);
        return it == request.query.end() ? "" : it->second;
    };
    if (request.path != "/" || value("state").empty() ||
        !constant_time_equals(value("state"), state))
        return {400, page("Not a sign-in of Nimbal Email",
                          "This address does not belong to the sign-in in progress. Go back to "
                          "Nimbal Email and start the sign-in from there.")};
    std::lock_guard lock(redirect->mutex);
    if (redirect->done)
        return {200, page("Already done", "This sign-in has already been received. You can "
                                          "close this tab.")};
    redirect->done = true;
    RedirectPage answer;
    if (!value("code").empty()) {
        redirect->code = value("code");
        answer = {200, page("Signed in", "Nimbal Email has your permission. You can close this "
                                         "tab and go back to Nimbal Email.")};
    } else {
        const std::string error = value("error").empty() ? "no code" : value("error");
        redirect->error = error == "access_denied"
                              ? "Google sign-in was cancelled: the permission was not granted."
                              : "Google sign-in failed (" + error + ").";
        answer = {400, page("Sign-in not completed", redirect->error)};
    }
    answer.sent = [redirect] {
        {
            std::lock_guard sent_lock(redirect->mutex);
            redirect->answered = true;
        }
        redirect->arrived.notify_all();
    };
    redirect->arrived.notify_all();
    return answer;
}

std::string scope_list() {
    std::string out;
    for (const auto& scope : oauth_scopes())
        out += (out.empty() ? "" : " ") + scope;
    return out;
}

// Loopback OAuth endpoints are the Gmail emulator's, and only when the product's Gmail calls go to
// it (sandbox mode, tests): its origin then, else "".
std::string emulator_origin() {
    return loopback_origin(gmail_api_root());
}

std::string consent_url(const Flow& flow) {
    // Checked where the file was read too; the browser is sent nowhere else.
    if (const auto problem =
            oauth_endpoint_problem("auth_uri", flow.client.auth_uri, emulator_origin());
        !problem.empty())
        throw ValidationError("The OAuth client file is not usable: " + problem);
    const std::string sep = flow.client.auth_uri.find('?') == std::string::npos ? "?" : "&";
    return flow.client.auth_uri + sep +
           "response_type=code&client_id=" + url_encode(flow.client.client_id) +
           "&redirect_uri=" + url_encode(flow.redirect_uri) + "&scope=" + url_encode(scope_list()) +
           "&state=" + url_encode(flow.state) +
           "&code_challenge=" + url_encode(base64url_encode(sha256(flow.verifier))) +
           "&code_challenge_method=S256&access_type=offline&prompt=consent";
}

} // namespace

std::filesystem::path save_client_secret(const std::string& account_name,
                                         const std::string& contents) {
    detail::validate_account_name(account_name);
    if (!utf8_valid(contents))
        throw ValidationError(
            "client_secret.json is not UTF-8 text: 'utf-8' codec can't decode it");
    const auto doc = nlohmann::json::parse(contents, nullptr, false);
    if (doc.is_discarded()) {
        std::string why = "parse error";
        try {
            const auto again = nlohmann::json::parse(contents);
        } catch (const nlohmann::json::parse_error& e) {
            why = e.what();
        }
        throw ValidationError("client_secret.json is not valid JSON: " + why);
    }
    if (!doc.is_object() || !(doc.contains("installed") || doc.contains("web")))
        throw ValidationError(
            "client_secret.json must contain an 'installed' or 'web' object. Make sure you "
            "downloaded the OAuth client (Desktop application) from Google Cloud Console.");
    if (const auto problem = client_file_endpoint_problem(doc, emulator_origin()); !problem.empty())
        throw ValidationError("client_secret.json is not Google's OAuth client file: " + problem +
                              " Download the OAuth client (Desktop application) from Google "
                              "Cloud Console again.");
    const auto dir = account_dir(account_name);
    create_private_directories(dir);
    const auto path = dir / "client_secret.json";
    atomic_write_file(path, contents, std::filesystem::perms(0600));
    return path;
}

OAuthAttempt start_oauth(const std::string& account_name) {
    detail::validate_account_name(account_name);
    const auto dir = account_dir(account_name);
    create_private_directories(dir);
    const auto client_file = resolve_client_secret(dir);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(client_file, ec))
        throw KeyLookupError("client_secret.json not found for '" + account_name + "' (checked " +
                             (dir / "client_secret.json").string() + " and the shared " +
                             (credentials_dir() / "client_secret.json").string() +
                             "). Upload it before starting OAuth.");
    InstalledClient client;
    std::string problem;
    try {
        const auto doc = nlohmann::json::parse(read_file_or_throw(client_file));
        client = installed_client_from_json(doc);
        // A file placed by hand is held to the same rule as an upload.
        problem = client_file_endpoint_problem(doc, emulator_origin());
    } catch (const std::exception& e) {
        problem = e.what();
    }
    if (!problem.empty())
        throw ValidationError(client_file.string() +
                              " is not a usable OAuth client file: " + problem);

    auto flow = std::make_shared<Flow>();
    flow->account = account_name;
    flow->attempt_id = uuid4(true);
    flow->dir = dir;
    flow->client = std::move(client);
    flow->verifier = base64url_encode(random_bytes(48)); // 64 characters, as PKCE asks
    flow->state = to_hex(random_bytes(16));
    flow->redirect = std::make_shared<Redirect>();
    RedirectListenerFactory factory;
    {
        std::lock_guard lock(factory_mutex);
        factory = listener_factory;
    }
    if (!factory) throw std::runtime_error("no redirect listener is available in this process");
    flow->listener =
        factory([redirect = flow->redirect, state = flow->state](const RedirectRequest& request) {
            return on_redirect(redirect, state, request);
        });
    flow->redirect_uri = "http://127.0.0.1:" + std::to_string(flow->listener->port()) + "/";

    OAuthAttempt attempt;
    attempt.status = "pending";
    attempt.started_at = epoch_now();
    attempt.auth_url = consent_url(*flow);
    {
        std::lock_guard lock(oauth_mutex);
        oauth_states[account_name] = {attempt, flow->attempt_id};
        ++attempts_running;
    }
    try {
        std::thread(run_oauth_flow, flow).detach();
    } catch (...) {
        std::lock_guard lock(oauth_mutex);
        --attempts_running;
        oauth_states.erase(account_name);
        throw;
    }
    return attempt;
}

OAuthAttempt oauth_status(const std::string& account_name) {
    std::lock_guard lock(oauth_mutex);
    const auto it = oauth_states.find(account_name);
    if (it == oauth_states.end()) return {};
    OAuthAttempt out = it->second.state;
    if (out.status != "pending") out.auth_url.clear();
    return out;
}

LabelCreation create_missing_labels(const GmailClient& client) {
    const SettingsPtr settings = get_settings();
    const auto existing = client.list_label_map();
    LabelCreation out;
    for (const auto& label : settings->labels) {
        if (existing.count(label.name)) {
            out.existing.push_back(label.name);
            continue;
        }
        client.call("POST", "labels", {},
                    nlohmann::json{{"name", label.name},
                                   {"labelListVisibility", "labelShow"},
                                   {"messageListVisibility", "show"}});
        out.created.push_back(label.name);
    }
    return out;
}

void set_redirect_listener_factory(RedirectListenerFactory factory) {
    std::lock_guard lock(factory_mutex);
    listener_factory = std::move(factory);
}

void detail::set_oauth_timeout(std::chrono::milliseconds timeout) {
    oauth_timeout_ms = timeout.count();
}

void detail::reset_wizard_state() {
    {
        std::lock_guard lock(oauth_mutex);
        oauth_states.clear();
    }
    std::lock_guard lock(progress_mutex);
    last_step_reached.reset();
}

void detail::wait_for_oauth_attempts() {
    std::unique_lock lock(oauth_mutex);
    attempts_done.wait(lock, [] { return attempts_running == 0; });
}

} // namespace backend
