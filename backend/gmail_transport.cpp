// How the Gmail client talks to the API: one pacer of Gmail's per-user quota and one cap on
// the calls in flight per mailbox, retries of what Gmail did not take, and the answers read.
#include "gmail_client_internal.h"

#include "errors.h"
#include "support/env.h"
#include "support/logging.h"
#include "support/text.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <random>
#include <thread>

using namespace support;

namespace backend {
namespace {

Logger log_("backend.gmail_client");

constexpr const char* DEFAULT_API_ROOT = "https://gmail.googleapis.com";

} // namespace

namespace gmail_internal {

json parse_json(const std::string& body) {
    if (body.empty()) return json::object();
    auto j = json::parse(body, nullptr, false);
    return j.is_discarded() ? json::object() : j;
}

void throw_gmail_error(const http::Response& r) {
    std::string reason = "?";
    std::string message = "HTTP " + std::to_string(r.status);
    const json body = parse_json(r.body);
    if (body.is_object() && body.contains("error") && body["error"].is_object()) {
        const auto& err = body["error"];
        if (err.contains("message") && err["message"].is_string())
            message = err["message"].get<std::string>();
        if (err.contains("errors") && err["errors"].is_array() && !err["errors"].empty() &&
            err["errors"][0].contains("reason") && err["errors"][0]["reason"].is_string())
            reason = err["errors"][0]["reason"].get<std::string>();
        else if (err.contains("status") && err["status"].is_string())
            reason = err["status"].get<std::string>();
    }
    throw GmailHttpError(r.status, reason,
                         "<HttpError " + std::to_string(r.status) + ": " + message + ">");
}

std::vector<MessageRef> refs_of(const json& response) {
    std::vector<MessageRef> out;
    auto it = response.find("messages");
    if (it == response.end() || !it->is_array()) return out;
    for (const auto& m : *it) {
        MessageRef ref;
        if (m.contains("id") && m["id"].is_string()) ref.id = m["id"].get<std::string>();
        if (m.contains("threadId") && m["threadId"].is_string())
            ref.thread_id = m["threadId"].get<std::string>();
        out.push_back(std::move(ref));
    }
    return out;
}

std::string message_path(const std::string& id) {
    return "messages/" + http::url_encode(id);
}

} // namespace gmail_internal

using namespace gmail_internal;

std::string gmail_api_root() {
    std::string root = env_get("NIMBAL_EMAIL_GMAIL_API_URL");
    if (root.empty()) root = DEFAULT_API_ROOT;
    while (!root.empty() && root.back() == '/')
        root.pop_back();
    return root;
}

// ---- pacing and retries ----

namespace {

using detail::CallPolicy;

struct Pacing {
    std::mutex mutex;
    CallPolicy policy;
    // One pacer per mailbox (API root and address), whichever client and thread calls.
    std::map<std::string, std::shared_ptr<TokenBucket>> pacers;
};

Pacing& pacing() {
    static Pacing instance;
    return instance;
}

std::shared_ptr<TokenBucket> pacer_for(const std::string& api_root, const std::string& email) {
    Pacing& p = pacing();
    std::lock_guard lock(p.mutex);
    auto& pacer = p.pacers[api_root + "\n" + to_lower_ascii(email)];
    if (!pacer)
        pacer = std::make_shared<TokenBucket>(p.policy.units_per_second, p.policy.burst_units);
    return pacer;
}

CallPolicy policy_now() {
    Pacing& p = pacing();
    std::lock_guard lock(p.mutex);
    return p.policy;
}

// Retry-After in seconds (Gmail does not send the date form).
std::optional<std::chrono::milliseconds> retry_after_of(const http::Response& r) {
    const auto value = r.header("retry-after");
    if (!value) return std::nullopt;
    const std::string text = trim(*value);
    long long seconds = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || seconds < 0)
        return std::nullopt;
    return std::chrono::milliseconds(std::min(seconds, 3600LL) * 1000);
}

// Between half and all of the pause, so that callers refused together do not come back
// together; never shorter than what the server asked for.
std::chrono::milliseconds jittered(std::chrono::milliseconds pause,
                                   std::optional<std::chrono::milliseconds> at_least) {
    thread_local std::mt19937 random(std::random_device{}());
    std::uniform_real_distribution<double> share(0.5, 1.0);
    const auto with_jitter =
        std::chrono::milliseconds(static_cast<long long>(pause.count() * share(random)));
    return at_least ? std::max(with_jitter, *at_least) : with_jitter;
}

} // namespace

CallPolicy detail::set_call_policy(const CallPolicy& policy) {
    Pacing& p = pacing();
    std::lock_guard lock(p.mutex);
    p.pacers.clear();
    return std::exchange(p.policy, policy);
}

CallPolicy detail::call_policy() {
    return policy_now();
}

double detail::call_units(const std::string& method, const std::string& path) {
    const auto ends_with = [&path](std::string_view suffix) { return path.ends_with(suffix); };
    if (path == "messages/send") return 100;
    if (path == "messages/batchModify") return 50;
    if (path.rfind("threads", 0) == 0) return 10; // threads.get, .modify and .list
    if (path.rfind("labels", 0) == 0) return method == "GET" ? 1 : 5;
    if (path == "profile") return 1;
    if (ends_with("/modify") || ends_with("/trash")) return 5;
    return 5; // messages.list and messages.get
}

std::chrono::milliseconds
detail::retry_pause(const CallPolicy& policy, int retry,
                    std::optional<std::chrono::milliseconds> retry_after) {
    auto pause = policy.first_pause;
    for (int i = 1; i < retry && pause < policy.longest_pause; ++i)
        pause *= 2;
    pause = std::min(pause, policy.longest_pause);
    return retry_after ? std::max(pause, *retry_after) : pause;
}

// ---- client ----

GmailClient::GmailClient(std::shared_ptr<CredentialSource> credentials, std::string account_email,
                         std::string api_root)
    : credentials_(std::move(credentials)), account_email_(std::move(account_email)),
      api_root_(std::move(api_root)), pacer_(pacer_for(api_root_, account_email_)) {}

json GmailClient::call(const std::string& method, const std::string& path,
                       const std::vector<std::pair<std::string, std::string>>& query,
                       const std::optional<json>& body) const {
    std::string url = api_root_ + "/gmail/v1/users/me/" + path;
    if (!query.empty()) url += "?" + http::form_encode(query);
    http::Request req{.method = method, .url = url, .timeout = std::chrono::seconds(60)};
    req.headers.emplace_back("Accept", "application/json");
    if (body) {
        req.headers.emplace_back("Content-Type", "application/json");
        req.body = body->dump(-1, ' ', false, json::error_handler_t::replace);
    }
    req.headers.emplace_back("Authorization", "");

    const bool sending = path == "messages/send";
    const double units = detail::call_units(method, path);
    const CallPolicy policy = policy_now();
    for (int attempt = 1;; ++attempt) {
        std::string token;
        try {
            token = credentials_->access_token();
        } catch (const RefreshError& e) {
            throw GmailHttpError(401, "authError",
                                 std::string("token refresh failed: ") + e.what());
        }
        req.headers.back().second = "Bearer " + token;
        pacer_->acquire(units);
        http::Response r;
        try {
            r = http::perform(req);
            if (r.status == 401) {
                // The token was revoked or expired early: refresh once and try again, as
                // Google's own clients do.
                try {
                    const std::string fresh = credentials_->refresh_after_rejection(token);
                    req.headers.back().second = "Bearer " + fresh;
                    pacer_->acquire(units);
                    r = http::perform(req);
                } catch (const RefreshError&) {
                }
            }
        } catch (const http::TransportError& e) {
            // A connection broken before an answer: nothing was done, unless it was a send
            // (Gmail may have taken it) or the call timed out.
            if (sending || e.timed_out || attempt >= policy.attempts) throw;
            const auto pause =
                jittered(detail::retry_pause(policy, attempt, std::nullopt), std::nullopt);
            log_.warning("Gmail {} {}: {}; trying again in {} ms", method, path, e.what(),
                         pause.count());
            std::this_thread::sleep_for(pause);
            continue;
        }
        const bool again = r.status == 429 || (r.status >= 500 && !sending);
        if (again && attempt < policy.attempts) {
            const auto asked = retry_after_of(r);
            const auto pause = jittered(detail::retry_pause(policy, attempt, asked), asked);
            log_.warning("Gmail {} {} answered {}; trying again in {} ms", method, path, r.status,
                         pause.count());
            if (r.status == 429)
                pacer_->hold_off(pause); // every caller of this mailbox waits, this one too
            else
                std::this_thread::sleep_for(pause);
            continue;
        }
        if (r.status >= 400) throw_gmail_error(r);
        return parse_json(r.body);
    }
}

} // namespace backend
