#include "sandbox/compose.h"

#include "sandbox/mime.h"

#include "support/crypto.h"

#include <date/date.h>
#include <date/tz.h>

#include <chrono>
#include <cstdio>

namespace sandbox {
namespace {

bool is_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// "Name <address>" with the name as an encoded word when it is not ASCII.
std::string encode_address(const std::string& value) {
    if (is_ascii(value)) return value;
    const size_t lt = value.rfind('<');
    if (lt == std::string::npos) return value;
    std::string name = value.substr(0, lt);
    while (!name.empty() && name.back() == ' ')
        name.pop_back();
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
        name = name.substr(1, name.size() - 2);
    return encode_header_value(name) + " " + value.substr(lt);
}

std::string encode_list(const std::string& value) {
    std::string out;
    bool quoted = false;
    size_t start = 0;
    for (size_t i = 0; i <= value.size(); ++i) {
        if (i < value.size() && value[i] == '"') quoted = !quoted;
        if (i == value.size() || (value[i] == ',' && !quoted)) {
            std::string item = value.substr(start, i - start);
            while (!item.empty() && item.front() == ' ')
                item.erase(item.begin());
            if (!item.empty()) {
                if (!out.empty()) out += ", ";
                out += encode_address(item);
            }
            start = i + 1;
        }
    }
    return out;
}

std::string wrap76(const std::string& b64) {
    std::string out;
    for (size_t i = 0; i < b64.size(); i += 76)
        out += b64.substr(i, 76) + "\r\n";
    return out;
}

std::string crlf(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 40);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
        out += text[i];
    }
    return out;
}

std::string text_part(const std::string& type, const std::string& content) {
    if (is_ascii(content))
        return "Content-Type: " + type +
               "; charset=\"us-ascii\"\r\n"
               "Content-Transfer-Encoding: 7bit\r\n\r\n" +
               crlf(content) + "\r\n";
    return "Content-Type: " + type +
           "; charset=\"UTF-8\"\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\n" +
           wrap76(support::base64_encode(content));
}

uint64_t fnv1a(std::string_view s) {
    uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return h;
}

} // namespace

std::string rfc2822_date(int64_t ms) {
    using namespace std::chrono;
    static const date::time_zone* zone = date::locate_zone("America/Los_Angeles");
    const sys_seconds t{seconds{ms / 1000}};
    const auto info = zone->get_info(t);
    const auto local = date::zoned_time<seconds>{zone, t}.get_local_time();
    const long offset_min = static_cast<long>(duration_cast<minutes>(info.offset).count());
    char zone_text[24];
    std::snprintf(zone_text, sizeof zone_text, "%c%02ld%02ld", offset_min < 0 ? '-' : '+',
                  std::labs(offset_min) / 60, std::labs(offset_min) % 60);
    return date::format("%a, %d %b %Y %H:%M:%S ", local) + zone_text;
}

std::string build_message(const MessageSpec& spec) {
    const std::string domain = [&] {
        const std::string addr = address_of(spec.from);
        const size_t at = addr.find('@');
        return at == std::string::npos ? std::string("mail.example.com") : addr.substr(at + 1);
    }();
    std::string message_id = spec.message_id;
    if (message_id.empty()) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "<%016llx.%llx@",
                      static_cast<unsigned long long>(
                          fnv1a(spec.subject + spec.from + spec.text + spec.html)),
                      static_cast<unsigned long long>(spec.date_ms));
        message_id = std::string(buf) + domain + ">";
    }
    std::string out;
    out += "MIME-Version: 1.0\r\n";
    out += "Date: " + rfc2822_date(spec.date_ms) + "\r\n";
    out += "Message-ID: " + message_id + "\r\n";
    if (!spec.in_reply_to.empty()) out += "In-Reply-To: " + spec.in_reply_to + "\r\n";
    if (!spec.references.empty()) out += "References: " + spec.references + "\r\n";
    out += "Subject: " + encode_header_value(spec.subject) + "\r\n";
    out += "From: " + encode_list(spec.from) + "\r\n";
    out += "To: " + encode_list(spec.to) + "\r\n";
    if (!spec.cc.empty()) out += "Cc: " + encode_list(spec.cc) + "\r\n";
    for (const auto& [name, value] : spec.extra_headers)
        out += name + ": " + encode_header_value(value) + "\r\n";

    if (!spec.text.empty() && !spec.html.empty()) {
        const std::string boundary =
            "000000000000" + std::to_string(fnv1a(message_id) % 100000000000ULL) + "b0";
        out += "Content-Type: multipart/alternative; boundary=\"" + boundary + "\"\r\n\r\n";
        out += "--" + boundary + "\r\n" + text_part("text/plain", spec.text) + "\r\n";
        out += "--" + boundary + "\r\n" + text_part("text/html", spec.html) + "\r\n";
        out += "--" + boundary + "--\r\n";
    } else if (!spec.html.empty()) {
        out += text_part("text/html", spec.html);
    } else {
        out += text_part("text/plain", spec.text);
    }
    return out;
}

} // namespace sandbox
