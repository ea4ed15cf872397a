#include "web/http.h"

#include <algorithm>
#include <cctype>

namespace backend::web {

namespace {
std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    const auto e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}
} // namespace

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

std::optional<std::string> Request::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

const FormPart* Request::form_part(const std::string& name) const {
    for (const auto& part : form_parts)
        if (part.name == name) return &part;
    return nullptr;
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
    return support::media_type_of(header("Content-Type").value_or(""));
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
