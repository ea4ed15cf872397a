#include "web/http.h"

#include <algorithm>
#include <cctype>

namespace backend::web {

bool iequals(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

namespace {
std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    const auto e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}
int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
} // namespace

std::string percent_decode(const std::string& s, bool plus_as_space) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 && hexval(s[i + 2]) >= 0) {
            out += static_cast<char>(hexval(s[i + 1]) * 16 + hexval(s[i + 2]));
            i += 2;
        } else if (c == '+' && plus_as_space) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

std::string normalize_path(const std::string& path) {
    if (path.empty() || path[0] != '/') return normalize_path("/" + path);
    std::vector<std::string> kept;
    size_t start = 1;
    bool ends_in_dir = false;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        std::string segment = path.substr(start, slash - start);
        const bool last = slash == path.size();
        if (segment == ".") {
            ends_in_dir = last;
        } else if (segment == "..") {
            if (!kept.empty()) kept.pop_back();
            ends_in_dir = last;
        } else {
            kept.push_back(std::move(segment));
            ends_in_dir = false;
        }
        start = slash + 1;
    }
    std::string out;
    for (const auto& segment : kept)
        out += "/" + segment;
    if (out.empty() || ends_in_dir) out += "/";
    return out;
}

std::vector<std::pair<std::string, std::string>> parse_query(const std::string& raw) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t start = 0;
    while (start <= raw.size()) {
        size_t amp = raw.find('&', start);
        if (amp == std::string::npos) amp = raw.size();
        const std::string part = raw.substr(start, amp - start);
        if (!part.empty()) {
            const auto eq = part.find('=');
            if (eq == std::string::npos)
                out.emplace_back(percent_decode(part, true), "");
            else
                out.emplace_back(percent_decode(part.substr(0, eq), true),
                                 percent_decode(part.substr(eq + 1), true));
        }
        start = amp + 1;
    }
    return out;
}

std::optional<std::string> Request::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

std::optional<std::string> Request::query_param(const std::string& name) const {
    for (const auto& [k, v] : query)
        if (k == name) return v;
    return std::nullopt;
}

std::map<std::string, std::string> Request::cookies() const {
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : headers) {
        if (!iequals(k, "Cookie")) continue;
        size_t start = 0;
        while (start < v.size()) {
            size_t semi = v.find(';', start);
            if (semi == std::string::npos) semi = v.size();
            const std::string pair = trim(v.substr(start, semi - start));
            const auto eq = pair.find('=');
            if (eq != std::string::npos) {
                std::string value = trim(pair.substr(eq + 1));
                if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                    value = value.substr(1, value.size() - 2);
                out.emplace(trim(pair.substr(0, eq)), value); // the first occurrence wins
            }
            start = semi + 1;
        }
    }
    return out;
}

std::string Request::content_type() const {
    auto ct = header("Content-Type");
    if (!ct) return "";
    std::string media = trim(ct->substr(0, ct->find(';')));
    std::transform(media.begin(), media.end(), media.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return media;
}

Response Response::json(int status, const nlohmann::ordered_json& body) {
    Response r;
    r.status = status;
    r.body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    r.headers.emplace_back("Content-Type", "application/json");
    return r;
}

Response Response::detail(int status, const std::string& message) {
    return json(status, nlohmann::ordered_json{{"detail", message}});
}

Response Response::html(const std::string& body) {
    Response r;
    r.body = body;
    r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    return r;
}

Response Response::redirect(const std::string& location, int status) {
    Response r;
    r.status = status;
    r.headers.emplace_back("Location", location);
    return r;
}

Response Response::empty(int status) {
    Response r;
    r.status = status;
    return r;
}

void Response::set_header(const std::string& name, const std::string& value) {
    for (auto& [k, v] : headers)
        if (iequals(k, name)) {
            v = value;
            return;
        }
    headers.emplace_back(name, value);
}

void Response::add_header(const std::string& name, const std::string& value) {
    headers.emplace_back(name, value);
}

std::optional<std::string> Response::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

} // namespace backend::web
