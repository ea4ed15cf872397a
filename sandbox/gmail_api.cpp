// The Gmail REST API v1 methods the product calls, as Google answers them.
#include "sandbox/api_error.h"
#include "sandbox/compose.h"
#include "sandbox/resources.h"
#include "sandbox/search.h"
#include "sandbox/service.h"

#include "support/crypto.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace sandbox {
namespace {

constexpr int DEFAULT_PAGE_SIZE = 100;
constexpr int MAX_PAGE_SIZE = 500;
constexpr size_t MAX_BATCH_IDS = 1000;

const std::set<std::string>& standard_params() {
    static const std::set<std::string> names{"alt",          "fields",      "key",
                                             "access_token", "oauth_token", "prettyPrint",
                                             "quotaUser",    "userIp",      "upload_protocol",
                                             "uploadType",   "callback",    "$.xgafv"};
    return names;
}

void check_params(const HttpRequest& request, const std::set<std::string>& allowed) {
    for (const auto& [name, value] : request.query) {
        if (allowed.count(name) || standard_params().count(name)) continue;
        throw ApiError(400, "invalid",
                       "Invalid JSON payload received. Unknown name \"" + name +
                           "\": Cannot bind query parameter. Field '" + name +
                           "' could not be found in request message.");
    }
}

nlohmann::json body_json(const HttpRequest& request, const std::set<std::string>& fields) {
    if (request.body.empty()) return nlohmann::json::object();
    nlohmann::json body;
    try {
        body = nlohmann::json::parse(request.body);
    } catch (const nlohmann::json::parse_error&) {
        throw ApiError(400, "parseError", "Invalid JSON payload received. Unexpected token.");
    }
    if (!body.is_object())
        throw ApiError(400, "invalid", "Invalid JSON payload received. Expected an object.");
    for (const auto& [key, value] : body.items())
        if (!fields.count(key))
            throw ApiError(400, "invalid",
                           "Invalid JSON payload received. Unknown name \"" + key +
                               "\": Cannot find field.");
    return body;
}

std::vector<std::string> string_list(const nlohmann::json& body, const char* key) {
    if (!body.contains(key) || body[key].is_null()) return {};
    if (!body[key].is_array())
        throw ApiError(400, "invalid",
                       std::string("Invalid value at '") + key + "': expected a list of strings");
    std::vector<std::string> out;
    for (const auto& v : body[key]) {
        if (!v.is_string())
            throw ApiError(400, "invalid", std::string("Invalid value at '") + key + "'");
        out.push_back(v.get<std::string>());
    }
    return out;
}

void check_id(const std::string& id) {
    const bool ok = !id.empty() && id.size() <= 24 && std::all_of(id.begin(), id.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c));
    });
    if (!ok) throw invalid_argument("Invalid id value");
}

std::string page_token_for(const StoredMessage& m) {
    return support::base64url_encode(std::to_string(m.internal_date_ms) + ":" + m.id, true);
}

// The position after which a page starts.
std::pair<int64_t, std::string> parse_page_token(const std::string& token) {
    const std::string text = support::base64url_decode(token).value_or("");
    const size_t colon = text.find(':');
    try {
        if (colon == std::string::npos || colon == 0) throw std::invalid_argument("token");
        size_t used = 0;
        const int64_t ms = std::stoll(text.substr(0, colon), &used);
        if (used != colon) throw std::invalid_argument("token");
        return {ms, text.substr(colon + 1)};
    } catch (const std::exception&) {
        throw invalid_argument("Invalid pageToken");
    }
}

int parse_max_results(const std::optional<std::string>& value) {
    if (!value || value->empty()) return DEFAULT_PAGE_SIZE;
    const bool digits = std::all_of(value->begin(), value->end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
    });
    if (!digits || value->size() > 9)
        throw invalid_argument("Invalid value at 'max_results' (TYPE_UINT32), \"" + *value + "\"");
    const int n = std::stoi(*value);
    // An unsigned field of 0 is an unset field; above the documented maximum Gmail caps.
    if (n == 0) return DEFAULT_PAGE_SIZE;
    return std::min(n, MAX_PAGE_SIZE);
}

bool parse_bool(const std::optional<std::string>& value, const char* name) {
    if (!value || value->empty()) return false;
    if (*value == "true" || *value == "1") return true;
    if (*value == "false" || *value == "0") return false;
    throw invalid_argument(std::string("Invalid value at '") + name + "' (TYPE_BOOL), \"" + *value +
                           "\"");
}

std::string minimal_reference(const StoredMessage& m) {
    nlohmann::ordered_json j;
    j["id"] = m.id;
    j["threadId"] = m.thread_id;
    j["labelIds"] = m.label_ids;
    return j.dump();
}

// Replaces every From header of a raw message, or adds one, keeping the rest byte for byte.
std::string with_headers(const std::string& raw, const std::optional<std::string>& from,
                         bool add_date, bool add_message_id, int64_t now) {
    size_t head_end = raw.find("\r\n\r\n");
    size_t sep_len = 4;
    const size_t lf = raw.find("\n\n");
    if (head_end == std::string::npos || (lf != std::string::npos && lf < head_end)) {
        head_end = lf;
        sep_len = 2;
    }
    const std::string head = head_end == std::string::npos ? raw : raw.substr(0, head_end);
    const std::string rest = head_end == std::string::npos ? "" : raw.substr(head_end + sep_len);
    std::string kept;
    bool skipping = false;
    size_t pos = 0;
    while (pos < head.size()) {
        size_t eol = head.find('\n', pos);
        if (eol == std::string::npos) eol = head.size();
        std::string line = head.substr(pos, eol - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        pos = eol + 1;
        const bool continuation = !line.empty() && (line[0] == ' ' || line[0] == '\t');
        if (!continuation)
            skipping = from && line.size() >= 5 && iequals(line.substr(0, 5), "from:");
        if (!skipping && !line.empty()) kept += line + "\r\n";
    }
    std::string out = from ? "From: " + *from + "\r\n" : "";
    if (add_date) out += "Date: " + rfc2822_date(now) + "\r\n";
    if (add_message_id) out += "Message-ID: <CA" + random_token(24) + "@mail.gmail.com>\r\n";
    return out + kept + "\r\n" + rest;
}

} // namespace

HttpReply Service::gmail(const HttpRequest& request, const std::vector<std::string>& seg) {
    const bool upload = !seg.empty() && seg[0] == "upload";
    const size_t base = upload ? 4 : 3;
    if (seg.size() <= base) throw not_found();
    const std::string& user = seg[base];
    const std::vector<std::string> rest(seg.begin() + static_cast<long>(base) + 1, seg.end());
    const std::string& m = request.method;
    const size_t n = rest.size();
    auto is = [&](size_t i, const char* s) { return n > i && rest[i] == s; };

    std::string method;
    if (m == "GET" && n == 1 && is(0, "profile"))
        method = "getProfile";
    else if (m == "GET" && n == 1 && is(0, "labels"))
        method = "labels.list";
    else if (m == "POST" && n == 1 && is(0, "labels"))
        method = "labels.create";
    else if (m == "GET" && n == 2 && is(0, "labels"))
        method = "labels.get";
    else if (m == "GET" && n == 1 && is(0, "messages"))
        method = "messages.list";
    else if (m == "POST" && n == 2 && is(0, "messages") && is(1, "send"))
        method = "messages.send";
    else if (m == "POST" && n == 2 && is(0, "messages") && is(1, "batchModify"))
        method = "messages.batchModify";
    else if (m == "GET" && n == 2 && is(0, "messages"))
        method = "messages.get";
    else if (m == "POST" && n == 3 && is(0, "messages") && is(2, "modify"))
        method = "messages.modify";
    else if (m == "GET" && n == 2 && is(0, "threads"))
        method = "threads.get";
    else if (m == "POST" && n == 3 && is(0, "threads") && is(2, "modify"))
        method = "threads.modify";
    if (method.empty() || (upload && method != "messages.send")) throw not_found();

    admit(request, method, m == "POST");
    if (user != "me" && !iequals(user, mailbox.account_email()))
        throw ApiError(403, "forbidden", "Delegation denied for " + user);

    if (method == "getProfile") {
        check_params(request, {});
        nlohmann::ordered_json j;
        j["emailAddress"] = mailbox.account_email();
        j["messagesTotal"] = mailbox.message_count();
        j["threadsTotal"] = mailbox.thread_count();
        j["historyId"] = std::to_string(mailbox.history_id());
        return HttpReply::json(200, j.dump(2));
    }
    if (method == "labels.list") {
        check_params(request, {});
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& l : mailbox.labels())
            list.push_back(label_json(l));
        return HttpReply::json(200, nlohmann::ordered_json{{"labels", list}}.dump(2));
    }
    if (method == "labels.create") {
        check_params(request, {});
        const auto body = body_json(request, {"name", "messageListVisibility",
                                              "labelListVisibility", "color", "type", "id"});
        const Label& l =
            mailbox.create_label(body.value("name", ""), body.value("messageListVisibility", ""),
                                 body.value("labelListVisibility", ""));
        return HttpReply::json(200, label_json(l).dump(2));
    }
    if (method == "labels.get") {
        check_params(request, {});
        const Label* l = mailbox.label_by_id(rest[1]);
        if (!l) throw not_found();
        auto j = label_json(*l);
        size_t total = 0, unread = 0;
        std::set<std::string> threads, unread_threads;
        for (const auto* msg : mailbox.all_newest_first()) {
            if (!msg->has_label(l->id)) continue;
            ++total;
            threads.insert(msg->thread_id);
            if (msg->has_label("UNREAD")) {
                ++unread;
                unread_threads.insert(msg->thread_id);
            }
        }
        j["messagesTotal"] = total;
        j["messagesUnread"] = unread;
        j["threadsTotal"] = threads.size();
        j["threadsUnread"] = unread_threads.size();
        return HttpReply::json(200, j.dump(2));
    }
    if (method == "messages.list") {
        check_params(request, {"q", "maxResults", "pageToken", "includeSpamTrash", "labelIds"});
        const int page_size = parse_max_results(request.param("maxResults"));
        const bool spam_trash = parse_bool(request.param("includeSpamTrash"), "include_spam_trash");
        const auto label_filter = request.params("labelIds");
        const auto found = search_messages(mailbox, request.param("q").value_or(""), label_filter,
                                           spam_trash, now_ms());
        size_t start = 0;
        if (auto token = request.param("pageToken"); token && !token->empty()) {
            const auto [ms, id] = parse_page_token(*token);
            while (start < found.size() &&
                   (found[start]->internal_date_ms > ms ||
                    (found[start]->internal_date_ms == ms && found[start]->id >= id)))
                ++start;
        }
        const size_t end = std::min(found.size(), start + static_cast<size_t>(page_size));
        std::string out = "{";
        if (end > start) {
            out += "\"messages\":[";
            for (size_t i = start; i < end; ++i) {
                if (i > start) out += ',';
                out += "{\"id\":\"" + found[i]->id + "\",\"threadId\":\"" + found[i]->thread_id +
                       "\"}";
            }
            out += "],";
        }
        if (end < found.size())
            out += "\"nextPageToken\":\"" + page_token_for(*found[end - 1]) + "\",";
        out += "\"resultSizeEstimate\":" + std::to_string(found.size()) + "}";
        return HttpReply::json(200, std::move(out));
    }
    if (method == "messages.get" || method == "threads.get") {
        check_params(request, {"format", "metadataHeaders"});
        check_id(rest[1]);
        const MessageFormat format = parse_format(request.param("format").value_or("full"));
        const auto headers = request.params("metadataHeaders");
        if (method == "messages.get") {
            const StoredMessage* msg = mailbox.find(rest[1]);
            if (!msg) throw not_found();
            return HttpReply::json(200, render_message(*msg, format, headers));
        }
        const auto messages = mailbox.thread(rest[1]);
        if (messages.empty()) throw not_found();
        return HttpReply::json(200, render_thread(rest[1], messages, format, headers));
    }
    if (method == "messages.modify" || method == "threads.modify") {
        check_params(request, {});
        check_id(rest[1]);
        const auto body = body_json(request, {"addLabelIds", "removeLabelIds"});
        const auto add = string_list(body, "addLabelIds");
        const auto remove = string_list(body, "removeLabelIds");
        if (method == "messages.modify") {
            if (!mailbox.find(rest[1])) throw not_found();
            return HttpReply::json(200, minimal_reference(mailbox.modify(rest[1], add, remove)));
        }
        const auto messages = mailbox.thread(rest[1]);
        if (messages.empty()) throw not_found();
        mailbox.validate_label_ids(add);
        mailbox.validate_label_ids(remove);
        std::string out = "{\"id\":\"" + rest[1] + "\",\"historyId\":\"";
        std::string refs;
        for (const auto* msg : messages) {
            const StoredMessage& changed = mailbox.modify(msg->id, add, remove);
            if (!refs.empty()) refs += ',';
            refs += minimal_reference(changed);
        }
        out += std::to_string(mailbox.history_id()) + "\",\"messages\":[" + refs + "]}";
        return HttpReply::json(200, std::move(out));
    }
    if (method == "messages.batchModify") {
        check_params(request, {});
        const auto body = body_json(request, {"ids", "addLabelIds", "removeLabelIds"});
        const auto ids = string_list(body, "ids");
        if (ids.empty()) throw invalid_argument("No message ids specified");
        if (ids.size() > MAX_BATCH_IDS)
            throw invalid_argument("Too many ids specified: at most 1000 are allowed");
        const auto add = string_list(body, "addLabelIds");
        const auto remove = string_list(body, "removeLabelIds");
        mailbox.validate_label_ids(add);
        mailbox.validate_label_ids(remove);
        for (const auto& id : ids)
            check_id(id);
        // Ids that name no message are skipped, as Gmail does for a batch.
        for (const auto& id : ids)
            if (mailbox.find(id)) mailbox.modify(id, add, remove);
        HttpReply r;
        r.status = 204;
        return r;
    }
    // messages.send
    std::string raw;
    std::string thread_id;
    if (upload) {
        check_params(request, {});
        const std::string type = request.param("uploadType").value_or("");
        if (type == "media") {
            raw = request.body;
        } else if (type == "multipart") {
            const MimePart whole =
                parse_mime("Content-Type: " + request.header("Content-Type").value_or("") +
                           "\r\n\r\n" + request.body);
            if (whole.parts.size() != 2) throw bad_request("Invalid multipart upload");
            const auto meta = nlohmann::json::parse(whole.parts[0].body, nullptr, false);
            if (meta.is_object()) thread_id = meta.value("threadId", "");
            raw = whole.parts[1].body;
        } else {
            throw bad_request("Upload requests must specify an uploadType of media or multipart");
        }
    } else {
        check_params(request, {});
        const auto body =
            body_json(request, {"raw", "threadId", "labelIds", "id", "snippet", "historyId",
                                "internalDate", "sizeEstimate", "payload"});
        raw = support::base64url_decode(body.value("raw", "")).value_or("");
        thread_id = body.value("threadId", "");
    }
    if (raw.empty())
        throw invalid_argument("'raw' RFC822 payload message string or uploading message via "
                               "/upload/* URL required");
    const MimePart parsed = parse_mime(raw);
    const auto recipients =
        addresses_of(parsed.header("To") + "," + parsed.header("Cc") + "," + parsed.header("Bcc"));
    if (recipients.empty()) throw invalid_argument("Recipient address required");
    std::optional<std::string> join;
    if (!thread_id.empty()) {
        check_id(thread_id);
        if (mailbox.thread(thread_id).empty()) throw not_found();
        // Gmail files the message in the thread only when the subjects agree.
        if (mailbox.thread_accepts_subject(thread_id, parsed.header("Subject")))
            join = thread_id;
        else
            join = std::string(); // a thread of its own
    }
    const int64_t now = now_ms();
    const std::string own = mailbox.account_email();
    // Gmail sends as the account whatever From the message claims.
    std::optional<std::string> from;
    if (address_of(parsed.header("From")) != own)
        from = display_name.empty() ? own : encode_header_value(display_name) + " <" + own + ">";
    raw = with_headers(raw, from, parsed.header("Date").empty(),
                       parsed.header("Message-ID").empty(), now);
    InsertOptions options;
    options.internal_date_ms = now;
    options.sent = true;
    options.label_ids = {"SENT"};
    if (std::find(recipients.begin(), recipients.end(), own) != recipients.end())
        options.label_ids = {"SENT", "INBOX", "UNREAD"};
    if (join && !join->empty())
        options.thread_id = join;
    else if (join)
        options.own_thread = true;
    const StoredMessage& stored = mailbox.insert(std::move(raw), options);
    return HttpReply::json(200, minimal_reference(stored));
}

} // namespace sandbox
