#include "sandbox/resources.h"

#include "sandbox/api_error.h"

#include "support/crypto.h"

#include <cctype>

namespace sandbox {
namespace {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

void append_json_string(std::string& out, std::string_view s) {
    out += nlohmann::json(std::string(s))
               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::ordered_json headers_json(const std::vector<MimeHeader>& headers,
                                    const std::vector<std::string>& only) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& h : headers) {
        if (!only.empty()) {
            bool wanted = false;
            for (const auto& name : only)
                wanted = wanted || iequals(name, h.name);
            if (!wanted) continue;
        }
        list.push_back({{"name", h.name}, {"value", h.value}});
    }
    return list;
}

// Everything before the payload: id, threadId, labelIds, snippet.
void append_head(std::string& out, const StoredMessage& msg) {
    out += "{\"id\":";
    append_json_string(out, msg.id);
    out += ",\"threadId\":";
    append_json_string(out, msg.thread_id);
    if (!msg.label_ids.empty()) {
        out += ",\"labelIds\":[";
        for (size_t i = 0; i < msg.label_ids.size(); ++i) {
            if (i) out += ',';
            append_json_string(out, msg.label_ids[i]);
        }
        out += ']';
    }
    out += ",\"snippet\":";
    append_json_string(out, html_escape(msg.snippet));
}

void append_tail(std::string& out, const StoredMessage& msg) {
    out += ",\"sizeEstimate\":";
    out += std::to_string(msg.raw.size());
    out += ",\"historyId\":\"";
    out += std::to_string(msg.history_id);
    out += "\",\"internalDate\":\"";
    out += std::to_string(msg.internal_date_ms);
    out += "\"}";
}

} // namespace

MessageFormat parse_format(const std::string& value) {
    if (value.empty() || value == "full") return MessageFormat::full;
    if (value == "metadata") return MessageFormat::metadata;
    if (value == "minimal") return MessageFormat::minimal;
    if (value == "raw") return MessageFormat::raw;
    throw invalid_argument("Invalid value at 'format' (type.googleapis.com/"
                           "google.apps.gmail.v1.Format), \"" +
                           value + "\"");
}

nlohmann::ordered_json payload_json(const MimePart& part, const std::string& part_id) {
    nlohmann::ordered_json p;
    p["partId"] = part_id;
    p["mimeType"] = part.mime_type;
    p["filename"] = part.filename;
    p["headers"] = headers_json(part.headers, {});
    if (part.is_multipart()) {
        p["body"] = {{"size", 0}};
        auto parts = nlohmann::ordered_json::array();
        for (size_t i = 0; i < part.parts.size(); ++i) {
            const std::string id =
                part_id.empty() ? std::to_string(i) : part_id + "." + std::to_string(i);
            parts.push_back(payload_json(part.parts[i], id));
        }
        p["parts"] = std::move(parts);
    } else {
        nlohmann::ordered_json body;
        body["size"] = part.body.size();
        if (!part.body.empty()) body["data"] = support::base64url_encode(part.body, true);
        p["body"] = std::move(body);
    }
    return p;
}

std::string render_message(const StoredMessage& msg, MessageFormat format,
                           const std::vector<std::string>& metadata_headers) {
    std::string out;
    out.reserve(format == MessageFormat::full ? msg.payload_json.size() + 512 : 512);
    append_head(out, msg);
    switch (format) {
    case MessageFormat::full:
        out += ",\"payload\":";
        out += msg.payload_json;
        break;
    case MessageFormat::metadata: {
        nlohmann::ordered_json p;
        p["mimeType"] = msg.root.mime_type;
        p["headers"] = headers_json(msg.root.headers, metadata_headers);
        out += ",\"payload\":";
        out += p.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        break;
    }
    case MessageFormat::raw:
        out += ",\"raw\":\"";
        out += support::base64url_encode(msg.raw, true);
        out += '"';
        break;
    case MessageFormat::minimal:
        break;
    }
    append_tail(out, msg);
    return out;
}

std::string render_thread(const std::string& thread_id,
                          const std::vector<const StoredMessage*>& messages, MessageFormat format,
                          const std::vector<std::string>& metadata_headers) {
    uint64_t history = 0;
    for (const auto* m : messages)
        history = std::max(history, m->history_id);
    std::string out = "{\"id\":";
    append_json_string(out, thread_id);
    out += ",\"historyId\":\"" + std::to_string(history) + "\",\"messages\":[";
    for (size_t i = 0; i < messages.size(); ++i) {
        if (i) out += ',';
        out += render_message(*messages[i], format, metadata_headers);
    }
    out += "]}";
    return out;
}

nlohmann::ordered_json label_json(const Label& label) {
    nlohmann::ordered_json j;
    j["id"] = label.id;
    j["name"] = label.name;
    if (!label.message_list_visibility.empty())
        j["messageListVisibility"] = label.message_list_visibility;
    if (!label.label_list_visibility.empty())
        j["labelListVisibility"] = label.label_list_visibility;
    j["type"] = label.type;
    return j;
}

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out.push_back(c);
        }
    }
    return out;
}

} // namespace sandbox
