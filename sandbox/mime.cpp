#include "sandbox/mime.h"

#include "support/crypto.h"
#include "support/text.h"

#include <cctype>
#include <cstdint>

namespace sandbox {
namespace {

char lower(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

std::string to_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        c = lower(c);
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

bool is_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

std::string latin1_to_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s)
        out += support::utf8_encode(c);
    return out;
}

// 8-bit text of no declared charset: UTF-8 when it is well-formed UTF-8 (RFC 6532 headers,
// modern mailers), else ISO-8859-1, the legacy reading that every byte sequence has.
std::string undeclared_to_utf8(std::string_view s) {
    return support::utf8_valid(s) ? std::string(s) : latin1_to_utf8(s);
}

// Converts text in a declared charset to UTF-8. The result is always well-formed: charsets
// this emulator does not convert keep their text only when it already is.
std::string charset_to_utf8(std::string_view text, std::string_view charset) {
    const std::string cs = to_lower(charset);
    if (cs == "iso-8859-1" || cs == "latin1" || cs == "iso-8859-15" || cs == "windows-1252" ||
        cs == "us-ascii" || cs == "ascii")
        return is_ascii(text) ? std::string(text) : latin1_to_utf8(text);
    if (cs.empty()) return undeclared_to_utf8(text);
    return support::utf8_sanitize(text);
}

// RFC 2045: characters outside the base64 alphabet are ignored; padding ends the data.
std::string decode_base64_lenient(std::string_view text) {
    std::string kept;
    kept.reserve(text.size());
    for (char c : text)
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '-' ||
            c == '_' || c == '=')
            kept.push_back(c);
    return support::base64url_decode(kept).value_or(std::string());
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string quoted_printable_decode(std::string_view in, bool underscore_is_space) {
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        if (c == '_' && underscore_is_space) {
            out.push_back(' ');
        } else if (c == '=') {
            if (i + 1 < in.size() && (in[i + 1] == '\r' || in[i + 1] == '\n')) {
                // Soft line break.
                ++i;
                if (in[i] == '\r' && i + 1 < in.size() && in[i + 1] == '\n') ++i;
            } else if (i + 2 < in.size() && hex_value(in[i + 1]) >= 0 &&
                       hex_value(in[i + 2]) >= 0) {
                out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
                i += 2;
            } else {
                out.push_back(c);
            }
        } else {
            out.push_back(c);
        }
    }
    return out;
}

struct ContentType {
    std::string type = "text/plain";
    std::string boundary;
    std::string charset;
    std::string name;
};

// Parameters of a structured header: `value; key=value; key="quoted value"`.
std::vector<std::pair<std::string, std::string>> header_params(std::string_view v,
                                                               std::string& main_value) {
    std::vector<std::pair<std::string, std::string>> params;
    size_t semi = v.find(';');
    main_value = to_lower(trim(v.substr(0, semi)));
    while (semi != std::string_view::npos) {
        size_t pos = semi + 1;
        while (pos < v.size() && std::isspace(static_cast<unsigned char>(v[pos])))
            ++pos;
        const size_t eq = v.find('=', pos);
        if (eq == std::string_view::npos) break;
        std::string key = to_lower(trim(v.substr(pos, eq - pos)));
        size_t p = eq + 1;
        while (p < v.size() && std::isspace(static_cast<unsigned char>(v[p])))
            ++p;
        std::string value;
        if (p < v.size() && v[p] == '"') {
            ++p;
            while (p < v.size() && v[p] != '"') {
                if (v[p] == '\\' && p + 1 < v.size()) ++p;
                value.push_back(v[p++]);
            }
            semi = v.find(';', p);
        } else {
            semi = v.find(';', p);
            value = std::string(
                trim(v.substr(p, semi == std::string_view::npos ? v.size() - p : semi - p)));
        }
        params.emplace_back(std::move(key), std::move(value));
    }
    return params;
}

ContentType parse_content_type(std::string_view value) {
    ContentType ct;
    std::string main;
    for (auto& [k, v] : header_params(value, main)) {
        if (k == "boundary")
            ct.boundary = v;
        else if (k == "charset")
            ct.charset = v;
        else if (k == "name")
            ct.name = v;
    }
    if (main.find('/') != std::string::npos) ct.type = main;
    return ct;
}

std::string disposition_filename(std::string_view value) {
    std::string main;
    for (auto& [k, v] : header_params(value, main))
        if (k == "filename") return v;
    return "";
}

// Splits a header block into unfolded headers.
std::vector<MimeHeader> parse_headers(std::string_view block) {
    std::vector<MimeHeader> headers;
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < block.size()) {
        size_t eol = block.find('\n', pos);
        if (eol == std::string_view::npos) eol = block.size();
        std::string_view line = block.substr(pos, eol - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        pos = eol + 1;
        if (!line.empty() && (line.front() == ' ' || line.front() == '\t') && !lines.empty())
            lines.back().append(line);
        else if (!line.empty())
            lines.emplace_back(line);
    }
    for (const auto& line : lines) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) continue;
        MimeHeader h;
        h.name = std::string(trim(std::string_view(line).substr(0, colon)));
        std::string_view raw_value = trim(std::string_view(line).substr(colon + 1));
        h.value = decode_encoded_words(undeclared_to_utf8(raw_value));
        headers.push_back(std::move(h));
    }
    return headers;
}

std::string header_of(const std::vector<MimeHeader>& headers, std::string_view name) {
    for (const auto& h : headers)
        if (iequals(h.name, name)) return h.value;
    return "";
}

// The raw (undecoded) value of a header, needed for boundaries and encodings that must not
// be touched by encoded-word decoding.
std::string_view split_head_body(std::string_view raw, std::string_view& body) {
    size_t sep = std::string_view::npos;
    size_t sep_len = 0;
    const size_t crlf = raw.find("\r\n\r\n");
    const size_t lf = raw.find("\n\n");
    if (crlf != std::string_view::npos && (lf == std::string_view::npos || crlf <= lf)) {
        sep = crlf;
        sep_len = 4;
    } else if (lf != std::string_view::npos) {
        sep = lf;
        sep_len = 2;
    }
    if (raw.rfind("\r\n", 0) == 0) { // no headers at all
        body = raw.substr(2);
        return {};
    }
    if (sep == std::string_view::npos) {
        body = {};
        return raw;
    }
    body = raw.substr(sep + sep_len);
    return raw.substr(0, sep);
}

// Bodies of the parts of a multipart body.
std::vector<std::string_view> split_multipart(std::string_view body, const std::string& boundary) {
    std::vector<std::string_view> parts;
    if (boundary.empty()) return parts;
    const std::string delim = "--" + boundary;
    size_t pos = 0;
    long start = -1;
    while (pos <= body.size()) {
        const size_t found = body.find(delim, pos);
        if (found == std::string_view::npos) break;
        const bool at_line_start = found == 0 || body[found - 1] == '\n';
        if (!at_line_start) {
            pos = found + delim.size();
            continue;
        }
        if (start >= 0) {
            size_t end = found;
            if (end > 0 && body[end - 1] == '\n') --end;
            if (end > 0 && body[end - 1] == '\r') --end;
            if (end >= static_cast<size_t>(start))
                parts.push_back(body.substr(static_cast<size_t>(start), end - start));
        }
        size_t after = found + delim.size();
        if (body.substr(after, 2) == "--") return parts; // closing delimiter
        const size_t eol = body.find('\n', after);
        if (eol == std::string_view::npos) return parts;
        start = static_cast<long>(eol + 1);
        pos = eol + 1;
    }
    if (start >= 0 && static_cast<size_t>(start) < body.size())
        parts.push_back(body.substr(static_cast<size_t>(start)));
    return parts;
}

MimePart parse_part(std::string_view raw, int depth) {
    MimePart part;
    std::string_view body;
    const std::string_view head = split_head_body(raw, body);
    part.headers = parse_headers(head);
    const ContentType ct = parse_content_type(header_of(part.headers, "Content-Type"));
    part.mime_type = ct.type;
    part.filename = disposition_filename(header_of(part.headers, "Content-Disposition"));
    if (part.filename.empty()) part.filename = ct.name;
    if (part.is_multipart() && depth < 20) {
        for (auto sub : split_multipart(body, ct.boundary))
            part.parts.push_back(parse_part(sub, depth + 1));
        return part;
    }
    const std::string encoding =
        to_lower(trim(header_of(part.headers, "Content-Transfer-Encoding")));
    std::string decoded;
    if (encoding == "base64")
        decoded = decode_base64_lenient(body);
    else if (encoding == "quoted-printable")
        decoded = quoted_printable_decode(body, false);
    else
        decoded = std::string(body);
    if (part.mime_type.rfind("text/", 0) == 0) decoded = charset_to_utf8(decoded, ct.charset);
    part.body = std::move(decoded);
    return part;
}

} // namespace

std::string MimePart::header(std::string_view name) const {
    return header_of(headers, name);
}

MimePart parse_mime(std::string_view raw) {
    return parse_part(raw, 0);
}

std::string find_text_part(const MimePart& part, std::string_view mime_type) {
    if (part.mime_type == mime_type) return part.body;
    if (!part.is_multipart()) return "";
    for (const auto& sub : part.parts) {
        std::string found = find_text_part(sub, mime_type);
        if (!found.empty()) return found;
    }
    return "";
}

std::string collapse_whitespace(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool space = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // U+00A0 (no-break space) counts as whitespace too.
        const bool nbsp =
            c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xA0;
        if (std::isspace(c) || nbsp) {
            space = true;
            if (nbsp) ++i;
            continue;
        }
        if (space && !out.empty()) out.push_back(' ');
        space = false;
        out.push_back(static_cast<char>(c));
    }
    return out;
}

std::string encode_header_value(std::string_view value) {
    if (is_ascii(value)) return std::string(value);
    return "=?UTF-8?B?" + support::base64_encode(std::string(value)) + "?=";
}

std::string decode_encoded_words(std::string_view value) {
    if (value.find("=?") == std::string_view::npos) return std::string(value);
    std::string out;
    size_t pos = 0;
    bool last_was_word = false;
    std::string pending_space;
    while (pos < value.size()) {
        const size_t start = value.find("=?", pos);
        if (start == std::string_view::npos) {
            out += pending_space;
            out.append(value.substr(pos));
            break;
        }
        const std::string_view between = value.substr(pos, start - pos);
        const size_t q1 = value.find('?', start + 2);
        const size_t q2 = q1 == std::string_view::npos ? q1 : value.find('?', q1 + 1);
        const size_t end = q2 == std::string_view::npos ? q2 : value.find("?=", q2 + 1);
        if (end == std::string_view::npos) {
            out += pending_space;
            out.append(value.substr(pos));
            break;
        }
        // Whitespace between two adjacent encoded words is dropped.
        if (!(last_was_word && trim(between).empty())) {
            out += pending_space;
            out.append(between);
        }
        pending_space.clear();
        std::string charset(value.substr(start + 2, q1 - start - 2));
        if (const size_t star = charset.find('*'); star != std::string::npos) charset.resize(star);
        const char encoding = lower(value[q1 + 1]);
        const std::string_view text = value.substr(q2 + 1, end - q2 - 1);
        std::string bytes =
            encoding == 'b' ? decode_base64_lenient(text) : quoted_printable_decode(text, true);
        out += charset_to_utf8(bytes, charset);
        pos = end + 2;
        last_was_word = true;
    }
    return out;
}

std::string address_of(std::string_view header_value) {
    const size_t lt = header_value.rfind('<');
    const size_t gt = header_value.rfind('>');
    if (lt != std::string_view::npos && gt != std::string_view::npos && gt > lt)
        return to_lower(trim(header_value.substr(lt + 1, gt - lt - 1)));
    return to_lower(trim(header_value));
}

std::vector<std::string> addresses_of(std::string_view header_value) {
    std::vector<std::string> out;
    bool quoted = false;
    size_t start = 0;
    for (size_t i = 0; i <= header_value.size(); ++i) {
        if (i < header_value.size() && header_value[i] == '"') quoted = !quoted;
        if (i == header_value.size() || (header_value[i] == ',' && !quoted)) {
            std::string addr = address_of(header_value.substr(start, i - start));
            if (!addr.empty()) out.push_back(std::move(addr));
            start = i + 1;
        }
    }
    return out;
}

} // namespace sandbox
