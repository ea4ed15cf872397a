// The Gmail API's methods that the product uses, over the client's transport.
#include "gmail_client_internal.h"

#include "errors.h"
#include "support/logging.h"
#include "support/mime.h"
#include "support/text.h"

#include <algorithm>

using namespace support;

namespace backend {
namespace {

Logger log_("backend.gmail_client");

std::string query_after(const std::string& prefix, std::chrono::seconds window) {
    return prefix + " after:" + detail::after_date(window);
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

using namespace gmail_internal;

const std::vector<std::string>& gmail_scopes() {
    static const std::vector<std::string> scopes = {GMAIL_MODIFY_SCOPE, GMAIL_SETTINGS_SCOPE};
    return scopes;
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
