#include "support/html.h"

#include "support/text.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace support {
namespace {

struct Entity {
    const char* name;
    const char* value;
};

const Entity ENTITIES[] = {
#include "html_entities.inc"
};

const Entity* find_entity(std::string_view name) {
    auto it = std::lower_bound(
        std::begin(ENTITIES), std::end(ENTITIES), name,
        [](const Entity& e, std::string_view n) { return std::string_view(e.name) < n; });
    if (it != std::end(ENTITIES) && std::string_view(it->name) == name) return it;
    return nullptr;
}

// Code points 0x80–0x9F as Windows-1252, which is what such references meant in practice.
char32_t windows_1252(unsigned n) {
    static const char32_t map[32] = {
        0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x8D,   0x017D, 0x8F,   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};
    return map[n - 0x80];
}

bool removed_code_point(unsigned long n) {
    if ((n >= 0x1 && n <= 0x8) || n == 0xB || (n >= 0xE && n <= 0x1F) || (n >= 0x7F && n <= 0x9F))
        return true;
    if (n >= 0xFDD0 && n <= 0xFDEF) return true;
    return (n & 0xFFFE) == 0xFFFE && n <= 0x10FFFF;
}

std::string numeric(unsigned long n, bool overflow) {
    if (overflow || n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF) || n == 0) return "\xef\xbf\xbd";
    if (n == 0x0D) return "\r";
    if (n >= 0x80 && n <= 0x9F) return utf8_encode(windows_1252(static_cast<unsigned>(n)));
    if (removed_code_point(n)) return "";
    return utf8_encode(static_cast<char32_t>(n));
}

bool is_hex(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

} // namespace

std::string html_escape(std::string_view text, bool quote) {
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
            if (quote)
                out += "&quot;";
            else
                out += c;
            break;
        case '\'':
            if (quote)
                out += "&#x27;";
            else
                out += c;
            break;
        default:
            out += c;
        }
    }
    return out;
}

size_t html_decode_reference(std::string_view s, size_t i, std::string& out) {
    // Numeric reference: &#123; or &#x1F; (the ";" may be missing).
    if (i + 1 < s.size() && s[i + 1] == '#') {
        size_t j = i + 2;
        const bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
        if (hex) ++j;
        const size_t digits_start = j;
        unsigned long n = 0;
        bool overflow = false;
        while (j < s.size() && (hex ? is_hex(s[j]) : is_digit(s[j]))) {
            const unsigned d =
                hex ? static_cast<unsigned>(
                          std::isdigit(static_cast<unsigned char>(s[j]))
                              ? s[j] - '0'
                              : (std::tolower(static_cast<unsigned char>(s[j])) - 'a' + 10))
                    : static_cast<unsigned>(s[j] - '0');
            if (n > 0x10FFFF)
                overflow = true;
            else
                n = n * (hex ? 16 : 10) + d;
            ++j;
        }
        if (j == digits_start) return 0;
        if (j < s.size() && s[j] == ';') ++j;
        out += numeric(n, overflow);
        return j - i;
    }
    // Named reference: up to 32 characters that cannot end a name.
    size_t j = i + 1;
    while (j < s.size() && j - i - 1 < 32 && !std::strchr("\t\n\f <&#;", s[j]))
        ++j;
    const std::string_view name = s.substr(i + 1, j - i - 1);
    if (name.empty()) return 0;
    if (j < s.size() && s[j] == ';') {
        if (const Entity* e = find_entity(std::string(name) + ";")) {
            out += e->value;
            return j + 1 - i;
        }
    }
    // Without ";" (or unknown with it): the longest legacy name that prefixes the text.
    for (size_t len = name.size(); len > 0; --len) {
        if (const Entity* e = find_entity(name.substr(0, len))) {
            out += e->value;
            return 1 + len;
        }
    }
    return 0;
}

std::string html_unescape(std::string_view s) {
    if (s.find('&') == std::string_view::npos) return std::string(s);
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const size_t length = s[i] == '&' ? html_decode_reference(s, i, out) : 0;
        if (length > 0)
            i += length;
        else
            out += s[i++];
    }
    return out;
}

} // namespace support
