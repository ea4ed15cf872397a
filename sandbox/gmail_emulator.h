#pragma once
// The Gmail API emulator: Gmail REST API v1 and Google's OAuth endpoints for one mailbox,
// served over real HTTP on the loopback interface.
//
// Three ways to use it:
//  * Tests, in-process:
//        sandbox::GmailEmulator emu;           // empty mailbox, port 0 = a free port
//        emu.seed();                            // or emu.add_message({...})
//        emu.start();
//        auto tokens = emu.issue_tokens();      // a consented user: access + refresh token
//        GET emu.base_url() + "/gmail/v1/users/me/messages" with "Authorization: Bearer …"
//        emu.set_knobs(...); emu.add_fault(...); emu.label_names(id); emu.sent_messages();
//    State can also be poked over HTTP under /_emulator/ (see control API below).
//  * The product's sandbox mode: construct with the app home's state file, load_state() when
//    it exists (else seed()), start(), write client_secret_json() and
//    authorized_user_json(issue_tokens()) where the product reads an account's client file
//    and token, and save_state() on shutdown. The base URL changes with the port, so the
//    client file and token are rewritten at every start; refresh tokens survive in the state.
//  * The executable nimbal-email-gmail-emulator (emulator_main.cpp).
//
// Gmail paths (under base_url()): /gmail/v1/users/{me|address}/ profile, labels (list,
// create, get), messages (list, get, modify, batchModify, send), threads/{id} (get, modify),
// and /upload/gmail/v1/users/me/messages/send?uploadType=media. OAuth: auth_uri()
// (/o/oauth2/auth), token_uri() (/token), revoke_uri() (/revoke).
//
// Control API (JSON, no auth, loopback Host only, POST needs Content-Type application/json):
//   POST /_emulator/reset                      empty mailbox, default knobs, no faults
//   POST /_emulator/seed       {"now_ms"?}     the seed mailbox
//   POST /_emulator/messages   {"raw"} or {"from","to","cc","subject","text","html",
//        "internal_date_ms","labels":[ids or names],"thread_id","in_reply_to","references"}
//   GET  /_emulator/messages/{id}/labels       {"labelIds":[…],"labelNames":[…]}
//   GET  /_emulator/sent                       {"messages":[{id,threadId,from,to,…}]}
//   GET|POST /_emulator/knobs                  Knobs as JSON (POST merges)
//   GET|POST|DELETE /_emulator/faults {"method","path","status","count","close_connection"} POST
//   /_emulator/revoke     {"refresh_token"} POST /_emulator/expire-access-tokens POST
//   /_emulator/tokens                     a fresh TokenGrant as JSON GET  /_emulator/client the
//   installed-app client file GET|DELETE /_emulator/calls                the log of API calls
#include "sandbox/oauth.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace sandbox {

inline constexpr const char* DEFAULT_ACCOUNT_EMAIL = "jordan.lee@example.com";
inline constexpr const char* DEFAULT_ACCOUNT_NAME = "Jordan Lee";

struct EmulatorOptions {
    std::string host = "127.0.0.1";
    uint16_t port = 0; // 0: a free port
    std::string email = DEFAULT_ACCOUNT_EMAIL;
    std::string display_name = DEFAULT_ACCOUNT_NAME;
    // The product's default labels.yaml; empty: default_labels_yaml_path().
    std::filesystem::path labels_yaml;
};

struct Knobs {
    int latency_ms = 0;         // added to every Gmail and OAuth call
    bool quota_enabled = false; // Gmail's per-user rate limit
    double quota_units_per_second = 250;
    double quota_burst_units = 250;
    bool deny_consent = false; // the authorization endpoint answers access_denied
    int64_t access_token_lifetime_s = 3599;
};

// Fails the next `count` calls whose method and path match. `path` is a glob over the
// request path ("*" matches any run of characters); `method` "*" matches every method.
struct FaultRule {
    std::string method = "*";
    std::string path = "*";
    int status = 500;
    int count = 1;
    bool close_connection = false; // cut the connection short in the middle of the answer
};

struct NewMessage {
    std::string raw; // a whole RFC 822 message; when set, the fields below but labels,
                     // internal date and thread are ignored
    std::string from, to, cc, subject, text, html;
    std::string message_id, in_reply_to, references;
    int64_t internal_date_ms = 0;                       // 0: now
    std::vector<std::string> labels{"INBOX", "UNREAD"}; // ids or names
    std::string thread_id;                              // join this thread
};

struct SentMessage {
    std::string id, thread_id, from, to, cc, subject, in_reply_to, references;
    std::string text, html;
    std::vector<std::string> label_ids;
    int64_t internal_date_ms = 0;
};

struct RecordedCall {
    std::string method, path, query;
    int status = 0;
};

struct SeedOptions {
    int64_t now_ms = 0; // 0: the current time; the seed is a function of this and nothing else
};

class Service;

class GmailEmulator {
  public:
    explicit GmailEmulator(EmulatorOptions options = {});
    ~GmailEmulator();
    GmailEmulator(const GmailEmulator&) = delete;
    GmailEmulator& operator=(const GmailEmulator&) = delete;

    // Serves on a thread of its own; returns once the port is bound. Throws when it cannot bind.
    void start();
    void stop(); // idempotent; also done by the destructor

    uint16_t port() const;
    std::string base_url() const; // http://127.0.0.1:PORT
    std::string token_uri() const;
    std::string auth_uri() const;
    std::string revoke_uri() const;
    const std::string& email() const;
    std::string client_id() const;
    std::string client_secret() const;

    // Google's client file for a desktop app: {"installed": {client_id, client_secret,
    // auth_uri, token_uri, redirect_uris, …}}.
    nlohmann::json client_secret_json() const;
    // A user who has just consented: a new refresh token and access token.
    TokenGrant issue_tokens(const std::string& scope = GMAIL_SCOPES);
    // The authorized-user token file Google's client libraries write: token, refresh_token,
    // token_uri, client_id, client_secret, scopes, expiry (UTC, ISO 8601).
    nlohmann::json authorized_user_json(const TokenGrant& grant) const;

    // Mailbox.
    void reset();
    void seed(const SeedOptions& options = {});
    std::string add_message(const NewMessage& message);                        // returns the id
    std::vector<std::string> label_ids(const std::string& message_id) const;   // throws if unknown
    std::vector<std::string> label_names(const std::string& message_id) const; // throws if unknown
    std::string label_id(const std::string& name) const;                       // "" if unknown
    std::vector<SentMessage> sent_messages() const;
    size_t message_count() const;
    // A message resource exactly as messages.get answers it.
    nlohmann::json message_json(const std::string& id, const std::string& format = "full") const;

    // Realism knobs.
    void set_knobs(const Knobs& knobs);
    Knobs knobs() const;
    void add_fault(const FaultRule& rule);
    void clear_faults();
    bool revoke_refresh_token(const std::string& token);
    void expire_access_tokens();
    std::vector<RecordedCall> calls() const;
    void clear_calls();

    // The whole state (mailbox, OAuth client and tokens) as a JSON file, written atomically
    // with owner-only permissions (it holds secrets). load_state throws std::runtime_error
    // for a missing or malformed file.
    void save_state(const std::filesystem::path& file) const;
    void load_state(const std::filesystem::path& file);

    // For tests and tools that drive the service without a socket.
    Service& service() { return *service_; }

  private:
    struct Server;
    EmulatorOptions options_;
    std::unique_ptr<Service> service_;
    std::unique_ptr<Server> server_;
};

// backend/_defaults/labels.yaml: next to the executable (../../backend/_defaults/ of a
// build tree, or ../share/nimbal-email/_defaults/ of an install), else under the source root
// the library was built from.
std::filesystem::path default_labels_yaml_path();
// The label names of a labels.yaml (its `labels` list). Throws std::runtime_error.
std::vector<std::string> read_label_names(const std::filesystem::path& labels_yaml);

} // namespace sandbox
