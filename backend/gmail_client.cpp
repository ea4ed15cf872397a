#include "gmail_client.h"

#include "errors.h"
#include "support/crypto.h"
#include "support/env.h"
#include "support/html.h"
#include "support/http_client.h"
#include "support/logging.h"
#include "support/mime.h"
#include "support/text.h"

#include <date/date.h>
#include <date/tz.h>

#include <algorithm>
#include <cctype>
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

std::string decode_body_data(const json& payload) {
    auto body = payload.find("body");
    if (body == payload.end() || !body->is_object()) return "";
    auto data = body->find("data");
    if (data == body->end() || !data->is_string() || data->get_ref<const std::string&>().empty())
        return "";
    const auto bytes = base64url_decode(data->get<std::string>() + "==");
    return bytes ? utf8_sanitize(*bytes) : "";
}

std::string query_after(const std::string& prefix, std::chrono::seconds window) {
    return prefix + " after:" + detail::after_date(window);
}

std::string message_path(const std::string& id) {
    return "messages/" + http::url_encode(id);
}

json parse_json(const std::string& body) {
    if (body.empty()) return json::object();
    auto j = json::parse(body, nullptr, false);
    return j.is_discarded() ? json::object() : j;
}

[[noreturn]] void throw_gmail_error(const http::Response& r) {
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

std::string join(const std::vector<std::string>& items, const std::string& sep) {
    std::string out;
    for (const auto& s : items)
        out += (out.empty() ? "" : sep) + s;
    return out;
}

std::string reason_text(const GmailHttpError& e) {
    return e.reason.empty() ? "?" : e.reason;
}

} // namespace

const std::vector<std::string>& gmail_scopes() {
    static const std::vector<std::string> scopes = {GMAIL_MODIFY_SCOPE, GMAIL_SETTINGS_SCOPE};
    return scopes;
}

// ---- free functions ----

std::pair<std::string, std::string> parse_sender(const std::string& from_header) {
    const std::string s = trim(from_header);
    // ^(.*?)\s*<(.+?)>$ : the first "<" after which something and a final ">" remain.
    if (!s.empty() && s.back() == '>' && s.find('\n') == std::string::npos) {
        for (size_t lt = s.find('<'); lt != std::string::npos; lt = s.find('<', lt + 1)) {
            if (lt + 2 > s.size() - 1) break; // nothing between "<" and the final ">"
            std::string name = trim(s.substr(0, lt));
            while (!name.empty() && name.front() == '"')
                name.erase(0, 1);
            while (!name.empty() && name.back() == '"')
                name.pop_back();
            std::string address = to_lower_ascii(trim(s.substr(lt + 1, s.size() - lt - 2)));
            return {name, address};
        }
    }
    return {"", to_lower_ascii(s)};
}

std::string get_header(const json& headers, const std::string& name) {
    if (!headers.is_array()) return "";
    const std::string want = to_lower_ascii(name);
    for (const auto& h : headers) {
        if (!h.is_object() || !h.contains("name") || !h["name"].is_string()) continue;
        if (to_lower_ascii(h["name"].get<std::string>()) != want) continue;
        return h.contains("value") && h["value"].is_string() ? h["value"].get<std::string>() : "";
    }
    return "";
}

std::string detail::find_part_text(const json& payload, const std::string& mime_type) {
    if (!payload.is_object()) return "";
    const std::string type = payload.contains("mimeType") && payload["mimeType"].is_string()
                                 ? payload["mimeType"].get<std::string>()
                                 : "";
    if (type == mime_type) return decode_body_data(payload);
    if (type.rfind("multipart/", 0) == 0 && payload.contains("parts") &&
        payload["parts"].is_array()) {
        for (const auto& part : payload["parts"]) {
            std::string text = detail::find_part_text(part, mime_type);
            if (!text.empty()) return text;
        }
    }
    return "";
}

std::string detail::html_to_text(const std::string& html) {
    return support::html_to_text(html);
}

std::string detail::plain_to_html(const std::string& text) {
    std::string out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t sep = text.find("\n\n", start);
        const std::string piece =
            trim(text.substr(start, sep == std::string::npos ? std::string::npos : sep - start));
        if (!piece.empty()) {
            std::string escaped = html_escape(piece);
            std::string with_breaks;
            for (char c : escaped)
                with_breaks += c == '\n' ? std::string("<br>") : std::string(1, c);
            out += "<p>" + with_breaks + "</p>";
        }
        if (sep == std::string::npos) break;
        start = sep + 2;
    }
    return out.empty() ? "<p></p>" : out;
}

std::string extract_body_text(const json& payload) {
    std::string plain = detail::find_part_text(payload, "text/plain");
    if (!plain.empty()) return plain;
    return detail::html_to_text(detail::find_part_text(payload, "text/html"));
}

std::optional<TimePoint> detail::parse_internal_date(const json& value) {
    long long ms = 0;
    if (value.is_number_integer() || value.is_number_unsigned()) {
        ms = value.get<long long>();
    } else if (value.is_string()) {
        const std::string s = trim(value.get<std::string>());
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), ms);
        if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    } else {
        return std::nullopt;
    }
    return TimePoint(std::chrono::microseconds(ms * 1000));
}

std::string detail::after_date(std::chrono::seconds window, TimePoint now) {
    static const date::time_zone* const pacific = date::locate_zone("America/Los_Angeles");
    const auto local = date::make_zoned(pacific, now - window).get_local_time();
    return date::format("%Y/%m/%d", date::floor<date::days>(local));
}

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

std::map<std::string, std::string> GmailClient::list_label_map() const {
    const json r = call("GET", "labels");
    std::map<std::string, std::string> out;
    if (r.contains("labels") && r["labels"].is_array())
        for (const auto& l : r["labels"])
            if (l.contains("name") && l.contains("id") && l["name"].is_string() &&
                l["id"].is_string())
                out[l["name"].get<std::string>()] = l["id"].get<std::string>();
    return out;
}

std::vector<MessageRef> GmailClient::paged_list(const std::string& query, int max_results) const {
    std::vector<MessageRef> out;
    std::optional<std::string> token;
    while (static_cast<int>(out.size()) < max_results) {
        const int want = std::min(100, max_results - static_cast<int>(out.size()));
        std::vector<std::pair<std::string, std::string>> params = {
            {"q", query}, {"maxResults", std::to_string(want)}};
        if (token) params.emplace_back("pageToken", *token);
        const json r = call("GET", "messages", params);
        for (auto& ref : refs_of(r))
            out.push_back(std::move(ref));
        if (!r.contains("nextPageToken") || !r["nextPageToken"].is_string() ||
            r["nextPageToken"].get_ref<const std::string&>().empty())
            break;
        token = r["nextPageToken"].get<std::string>();
    }
    if (static_cast<int>(out.size()) > max_results) out.resize(static_cast<size_t>(max_results));
    return out;
}

std::vector<MessageRef> GmailClient::fetch_unread_inbox(int hours_back, int max_results) const {
    return paged_list(query_after("is:unread in:inbox", std::chrono::hours(hours_back)),
                      max_results);
}

std::vector<MessageRef> GmailClient::fetch_recent_sent(int days_back, int max_results) const {
    return paged_list(query_after("in:sent", std::chrono::hours(24 * days_back)), max_results);
}

std::vector<MessageRef> GmailClient::fetch_inbox_recent(int days_back, int max_results) const {
    return paged_list(query_after("in:inbox", std::chrono::hours(24 * days_back)), max_results);
}

std::pair<std::vector<MessageRef>, std::optional<std::string>>
GmailClient::list_messages_page(const std::string& query, int page_size,
                                const std::optional<std::string>& page_token) const {
    const int size = std::clamp(page_size, 1, 500);
    std::vector<std::pair<std::string, std::string>> params = {
        {"q", query}, {"maxResults", std::to_string(size)}};
    if (page_token) params.emplace_back("pageToken", *page_token);
    json r;
    try {
        r = call("GET", "messages", params);
    } catch (const GmailHttpError& e) {
        log_.error("list_messages_page failed: query={} page_token={} status={}", quote(query),
                   page_token ? *page_token : "None", e.status);
        throw;
    }
    std::optional<std::string> next;
    if (r.contains("nextPageToken") && r["nextPageToken"].is_string() &&
        !r["nextPageToken"].get_ref<const std::string&>().empty())
        next = r["nextPageToken"].get<std::string>();
    return {refs_of(r), next};
}

json GmailClient::fetch_message(const std::string& msg_id, const std::string& format) const {
    return call("GET", message_path(msg_id), {{"format", format}});
}

ParsedMessage GmailClient::parse_message(const json& raw) const {
    if (!raw.is_object() || !raw.contains("id") || !raw["id"].is_string())
        throw std::runtime_error("Gmail message resource without an id");
    ParsedMessage m;
    m.msg_id = raw["id"].get<std::string>();
    if (raw.contains("threadId") && raw["threadId"].is_string())
        m.thread_id = raw["threadId"].get<std::string>();
    const json payload = raw.contains("payload") ? raw["payload"] : json::object();
    const json headers =
        payload.is_object() && payload.contains("headers") ? payload["headers"] : json::array();
    std::tie(m.sender_name, m.sender_email) = parse_sender(get_header(headers, "From"));
    m.subject = get_header(headers, "Subject");
    if (m.subject.empty()) m.subject = "(no subject)";
    if (raw.contains("snippet") && raw["snippet"].is_string())
        m.snippet = raw["snippet"].get<std::string>();
    m.body_text = detail::find_part_text(payload, "text/plain");
    if (raw.contains("labelIds") && raw["labelIds"].is_array())
        for (const auto& l : raw["labelIds"])
            if (l.is_string()) m.label_ids.push_back(l.get<std::string>());
    if (raw.contains("internalDate"))
        m.received_at = detail::parse_internal_date(raw["internalDate"]);
    return m;
}

json GmailClient::fetch_thread(const std::string& thread_id) const {
    return call("GET", "threads/" + http::url_encode(thread_id),
                {{"format", "metadata"}, {"metadataHeaders", "from"}, {"metadataHeaders", "date"}});
}

long long GmailClient::count_label_messages(const std::string& label_id, int hours_back) const {
    const json r = call("GET", "messages",
                        {{"q", query_after("label:" + label_id, std::chrono::hours(hours_back))},
                         {"maxResults", "1"}});
    if (!r.contains("resultSizeEstimate")) return 0;
    const auto& v = r["resultSizeEstimate"];
    if (v.is_number()) return v.get<long long>();
    if (v.is_string()) {
        try {
            return std::stoll(v.get<std::string>());
        } catch (...) {
        }
    }
    return 0;
}

void GmailClient::apply_label(const std::string& msg_id, const std::string& label_id,
                              const std::vector<std::string>& remove_label_ids) const {
    json body = {{"addLabelIds", {label_id}}};
    if (!remove_label_ids.empty()) body["removeLabelIds"] = remove_label_ids;
    call("POST", message_path(msg_id) + "/modify", {}, body);
}

void GmailClient::remove_label(const std::string& msg_id, const std::string& label_id) const {
    call("POST", message_path(msg_id) + "/modify", {}, json{{"removeLabelIds", {label_id}}});
}

void GmailClient::archive_message(const std::string& msg_id) const {
    call("POST", message_path(msg_id) + "/modify", {}, json{{"removeLabelIds", {"INBOX"}}});
}

bool GmailClient::safe_apply_label(const std::string& msg_id, const std::string& label_id,
                                   const std::vector<std::string>& remove_label_ids) const {
    try {
        apply_label(msg_id, label_id, remove_label_ids);
        return true;
    } catch (const GmailHttpError& e) {
        log_.warning("safe_apply_label failed: msg_id={} label_id={} status={} reason={}", msg_id,
                     label_id, e.status > 0 ? std::to_string(e.status) : "?", reason_text(e));
        return false;
    } catch (const http::TransportError& e) {
        // A lost connection or a time-out fails this one change like an error answer would;
        // callers count it and go on with the next message.
        log_.warning("safe_apply_label failed: msg_id={} label_id={} status=? reason={}", msg_id,
                     label_id, e.what());
        return false;
    }
}

namespace {
std::string comma_list(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items)
        out += (out.empty() ? "" : ",") + item;
    return out;
}
} // namespace

bool GmailClient::safe_add_labels(const std::string& msg_id,
                                  const std::vector<std::string>& label_ids) const {
    if (label_ids.empty()) return true;
    try {
        call("POST", message_path(msg_id) + "/modify", {}, json{{"addLabelIds", label_ids}});
        return true;
    } catch (const GmailHttpError& e) {
        log_.warning("safe_add_labels failed: msg_id={} labels={} status={} reason={}", msg_id,
                     comma_list(label_ids), e.status > 0 ? std::to_string(e.status) : "?",
                     reason_text(e));
        return false;
    } catch (const http::TransportError& e) {
        log_.warning("safe_add_labels failed: msg_id={} labels={} status=? reason={}", msg_id,
                     comma_list(label_ids), e.what());
        return false;
    }
}

void GmailClient::apply_thread_label(const std::string& thread_id,
                                     const std::string& label_id) const {
    call("POST", "threads/" + http::url_encode(thread_id) + "/modify", {},
         json{{"addLabelIds", {label_id}}});
}

bool GmailClient::safe_apply_thread_label(const std::string& thread_id,
                                          const std::string& label_id) const {
    try {
        apply_thread_label(thread_id, label_id);
        return true;
    } catch (const GmailHttpError& e) {
        log_.warning("safe_apply_thread_label failed: thread_id={} label_id={} status={} reason={}",
                     thread_id, label_id, e.status > 0 ? std::to_string(e.status) : "?",
                     reason_text(e));
        return false;
    } catch (const http::TransportError& e) {
        log_.warning("safe_apply_thread_label failed: thread_id={} label_id={} status=? reason={}",
                     thread_id, label_id, e.what());
        return false;
    }
}

std::string GmailClient::send_raw(const std::string& raw, const std::string& thread_id) const {
    json body = {{"raw", raw}};
    if (!thread_id.empty()) body["threadId"] = thread_id;
    const json r = call("POST", "messages/send", {}, body);
    return r.contains("id") && r["id"].is_string() ? r["id"].get<std::string>() : "";
}

std::string GmailClient::send_message(const std::string& to, const std::string& subject,
                                      const std::string& html_body) const {
    const MimeHeaders headers = {{"to", to}, {"from", account_email_}, {"subject", subject}};
    return send_raw(encode_raw(build_alternative_message(headers, {{"html", html_body}})), "");
}

std::string GmailClient::send_email(const std::string& to, const std::string& subject,
                                    const std::string& body_text,
                                    const std::vector<std::string>& cc) const {
    MimeHeaders headers = {{"to", to}, {"from", account_email_}, {"subject", subject}};
    if (!cc.empty()) headers.emplace_back("cc", join(cc, ", "));
    return send_raw(
        encode_raw(build_alternative_message(
            headers, {{"plain", body_text}, {"html", detail::plain_to_html(body_text)}})),
        "");
}

std::string GmailClient::send_reply(const std::string& to, const std::string& subject,
                                    const std::string& body_text, const std::string& thread_id,
                                    const std::string& in_reply_to, const std::string& references,
                                    const std::vector<std::string>& cc) const {
    MimeHeaders headers = {{"to", to}, {"from", account_email_}, {"subject", subject}};
    if (!cc.empty()) headers.emplace_back("cc", join(cc, ", "));
    if (!in_reply_to.empty()) headers.emplace_back("In-Reply-To", in_reply_to);
    if (!references.empty()) headers.emplace_back("References", references);
    return send_raw(
        encode_raw(build_alternative_message(
            headers, {{"plain", body_text}, {"html", detail::plain_to_html(body_text)}})),
        thread_id);
}

json GmailClient::list_messages_raw(const std::string& query, int max_results) const {
    return call("GET", "messages",
                {{"q", query}, {"maxResults", std::to_string(std::clamp(max_results, 1, 500))}});
}

} // namespace backend
