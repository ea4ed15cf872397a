#include "support/mime.h"

#include "support/crypto.h"
#include "support/text.h"

#include <algorithm>
#include <cctype>

namespace support {
namespace {

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string single_line(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s)
        out += (c == '\r' || c == '\n') ? ' ' : c;
    return out;
}

bool is_address_header(const std::string& name) {
    const std::string n = to_lower_ascii(name);
    return n == "to" || n == "from" || n == "cc" || n == "bcc" || n == "reply-to";
}

// Encoded words of at most 75 characters, split on code-point boundaries.
std::vector<std::string> encoded_words(const std::string& text) {
    std::vector<std::string> words;
    const std::u32string cps = utf8_decode(text);
    std::string chunk;
    auto flush = [&] {
        if (chunk.empty()) return;
        words.push_back("=?utf-8?b?" + base64_encode(chunk) + "?=");
        chunk.clear();
    };
    for (char32_t cp : cps) {
        const std::string enc = utf8_encode(cp);
        // 45 bytes of text become 60 base64 characters; with "=?utf-8?b?" and "?=" that is 72.
        if (chunk.size() + enc.size() > 45) flush();
        chunk += enc;
    }
    flush();
    return words;
}

// Joins pieces into "Name: value" lines folded before 78 columns where spaces allow.
std::string fold(const std::string& name, const std::vector<std::string>& pieces) {
    std::string out = name + ":";
    size_t line_len = out.size();
    for (const auto& piece : pieces) {
        if (line_len + 1 + piece.size() > 78 && line_len > name.size() + 1) {
            out += "\r\n";
            line_len = 0;
        }
        out += " " + piece;
        line_len += 1 + piece.size();
    }
    return out;
}

std::vector<std::string> split_words(const std::string& value) {
    std::vector<std::string> words;
    std::string cur;
    for (char c : value) {
        if (c == ' ') {
            words.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    words.push_back(cur);
    return words;
}

std::string unstructured(const std::string& name, const std::string& value) {
    if (is_ascii(value)) {
        auto words = split_words(value);
        // Empty words (double spaces) survive as part of their neighbour.
        std::vector<std::string> pieces;
        std::string pending;
        for (const auto& w : words) {
            if (w.empty()) {
                pending += " ";
                continue;
            }
            pieces.push_back(pending.empty() ? w : pending.substr(1) + " " + w);
            pending.clear();
        }
        if (pieces.empty()) return name + ": " + value;
        return fold(name, pieces);
    }
    return fold(name, encoded_words(value));
}

// Splits an address list at commas outside quotes and angle brackets.
std::vector<std::string> split_addresses(const std::string& value) {
    std::vector<std::string> out;
    std::string cur;
    bool quoted = false;
    int angle = 0;
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '\\' && quoted && i + 1 < value.size()) {
            cur += c;
            cur += value[++i];
            continue;
        }
        if (c == '"')
            quoted = !quoted;
        else if (!quoted && c == '<')
            ++angle;
        else if (!quoted && c == '>' && angle > 0)
            --angle;
        if (c == ',' && !quoted && angle == 0) {
            out.push_back(trim(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!trim(cur).empty()) out.push_back(trim(cur));
    return out;
}

std::string encode_mailbox(const std::string& mailbox) {
    if (is_ascii(mailbox)) return mailbox;
    const auto lt = mailbox.rfind('<');
    if (lt == std::string::npos || mailbox.back() != '>') {
        // No display name: a non-ASCII address cannot be encoded; send it as it is.
        return mailbox;
    }
    std::string name = trim(mailbox.substr(0, lt));
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
        name = name.substr(1, name.size() - 2);
    std::string joined;
    for (const auto& w : encoded_words(name))
        joined += (joined.empty() ? "" : " ") + w;
    return joined + " " + mailbox.substr(lt);
}

std::string address_header(const std::string& name, const std::string& value) {
    std::vector<std::string> pieces;
    const auto mailboxes = split_addresses(value);
    for (size_t i = 0; i < mailboxes.size(); ++i)
        pieces.push_back(encode_mailbox(mailboxes[i]) + (i + 1 < mailboxes.size() ? "," : ""));
    if (pieces.empty()) return name + ": ";
    return fold(name, pieces);
}

std::string wrap76(const std::string& b64) {
    std::string out;
    for (size_t i = 0; i < b64.size(); i += 76)
        out += b64.substr(i, 76) + "\r\n";
    return out;
}

std::string crlf_lines(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 40);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        if (text[i] == '\n' || text[i] == '\r')
            out += "\r\n";
        else
            out += text[i];
    }
    return out;
}

bool has_long_line(const std::string& text) {
    size_t len = 0;
    for (char c : text) {
        if (c == '\n' || c == '\r')
            len = 0;
        else if (++len > 998)
            return true;
    }
    return false;
}

std::string quoted_printable(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    size_t col = 0;
    const std::string src = crlf_lines(text);
    for (size_t i = 0; i < src.size(); ++i) {
        const auto c = static_cast<unsigned char>(src[i]);
        if (c == '\r' && i + 1 < src.size() && src[i + 1] == '\n') {
            out += "\r\n";
            ++i;
            col = 0;
            continue;
        }
        std::string enc;
        const bool at_line_end = i + 1 == src.size() || src[i + 1] == '\r';
        if ((c == ' ' || c == '\t') && at_line_end)
            enc = std::string("=") + hex[c >> 4] + hex[c & 15];
        else if (c == '=' || c < 32 || c > 126)
            enc = std::string("=") + hex[c >> 4] + hex[c & 15];
        else
            enc = std::string(1, static_cast<char>(c));
        if (col + enc.size() > 75) {
            out += "=\r\n";
            col = 0;
        }
        out += enc;
        col += enc.size();
    }
    return out;
}

std::string make_boundary() {
    std::string digits;
    for (unsigned char b : random_bytes(19))
        digits += static_cast<char>('0' + b % 10);
    return "===============" + digits + "==";
}

} // namespace

std::string encode_header_value(const std::string& name, const std::string& value) {
    const std::string clean = single_line(value);
    const std::string line =
        is_address_header(name) ? address_header(name, clean) : unstructured(name, clean);
    return line.substr(name.size() + 2);
}

std::string build_alternative_message(const MimeHeaders& headers,
                                      const std::vector<TextPart>& parts) {
    const std::string boundary = make_boundary();
    std::string msg = "Content-Type: multipart/alternative; boundary=\"" + boundary + "\"\r\n";
    msg += "MIME-Version: 1.0\r\n";
    for (const auto& [name, value] : headers) {
        const std::string clean = single_line(value);
        msg += (is_address_header(name) ? address_header(name, clean) : unstructured(name, clean)) +
               "\r\n";
    }
    msg += "\r\n";
    for (const auto& part : parts) {
        msg += "--" + boundary + "\r\n";
        const bool ascii = is_ascii(part.text);
        msg += "Content-Type: text/" + part.subtype + "; charset=\"" +
               (ascii ? "us-ascii" : "utf-8") + "\"\r\n";
        msg += "MIME-Version: 1.0\r\n";
        if (ascii && !has_long_line(part.text)) {
            msg += "Content-Transfer-Encoding: 7bit\r\n\r\n" + crlf_lines(part.text) + "\r\n";
        } else if (ascii) {
            // Lines over 998 characters are not allowed in 7bit transport.
            msg += "Content-Transfer-Encoding: quoted-printable\r\n\r\n" +
                   quoted_printable(part.text) + "\r\n";
        } else {
            // Text is encoded in its canonical form, with CRLF line breaks like the 7bit parts.
            msg += "Content-Transfer-Encoding: base64\r\n\r\n" +
                   wrap76(base64_encode(crlf_lines(part.text)));
        }
    }
    msg += "--" + boundary + "--\r\n";
    return msg;
}

std::string encode_raw(const std::string& message_bytes) {
    return base64url_encode(message_bytes, /*pad=*/true);
}

} // namespace support
