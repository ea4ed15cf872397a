#include "sandbox/http_types.h"

#include <cctype>

namespace sandbox {

std::optional<std::string> HttpRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

std::string HttpRequest::media_type() const {
    return support::media_type_of(header("Content-Type").value_or(""));
}

std::optional<std::string> HttpRequest::param(std::string_view name) const {
    for (const auto& [k, v] : query)
        if (k == name) return v;
    return std::nullopt;
}

std::vector<std::string> HttpRequest::params(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : query)
        if (k == name) out.push_back(v);
    return out;
}

HttpReply HttpReply::json(int status, std::string body) {
    HttpReply r;
    r.status = status;
    r.headers.emplace_back("Content-Type", "application/json; charset=UTF-8");
    r.body = std::move(body);
    return r;
}

} // namespace sandbox
