// Reading Gmail's message payloads: senders, headers, bodies, dates.
#include "gmail_client.h"

#include "support/crypto.h"
#include "support/html.h"
#include "support/text.h"

#include <date/date.h>
#include <date/tz.h>

#include <charconv>

using namespace support;

namespace backend {
namespace {

std::string decode_body_data(const json& payload) {
    auto body = payload.find("body");
    if (body == payload.end() || !body->is_object()) return "";
    auto data = body->find("data");
    if (data == body->end() || !data->is_string() || data->get_ref<const std::string&>().empty())
        return "";
    const auto bytes = base64url_decode(data->get<std::string>() + "==");
    return bytes ? utf8_sanitize(*bytes) : "";
}

} // namespace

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

} // namespace backend
