// Google's OAuth endpoints over HTTP: consent (auto-approved), token, revoke.
#include "sandbox/api_error.h"
#include "sandbox/mime.h"
#include "sandbox/resources.h"
#include "sandbox/service.h"

#include "support/crypto.h"

namespace sandbox {
namespace {

std::map<std::string, std::string> to_map(const Pairs& pairs) {
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : pairs)
        out.emplace(k, v);
    return out;
}

std::map<std::string, std::string> form_of(const HttpRequest& request) {
    if (request.media_type() == "application/json") {
        std::map<std::string, std::string> out;
        const auto body = nlohmann::json::parse(request.body, nullptr, false);
        if (body.is_object())
            for (const auto& [k, v] : body.items())
                out[k] = v.is_string() ? v.get<std::string>() : v.dump();
        return out;
    }
    auto out = to_map(parse_query(request.body));
    for (const auto& [k, v] : request.query)
        out.emplace(k, v);
    return out;
}

std::optional<std::pair<std::string, std::string>> basic_auth(const HttpRequest& request) {
    const auto header = request.header("Authorization");
    if (!header || header->size() < 6 || !iequals(header->substr(0, 6), "Basic "))
        return std::nullopt;
    const std::string decoded = support::base64url_decode(header->substr(6)).value_or("");
    const size_t colon = decoded.find(':');
    if (colon == std::string::npos) return std::nullopt;
    return std::make_pair(percent_decode(decoded.substr(0, colon), true),
                          percent_decode(decoded.substr(colon + 1), true));
}

HttpReply error_page(const OAuthError& e) {
    HttpReply r;
    r.status = e.status == 401 ? 401 : 400;
    r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    r.body = "<!doctype html><title>Error " + std::to_string(r.status) +
             "</title><h1>Access blocked</h1>"
             "<p>Error " +
             std::to_string(r.status) + ": " + e.error + "</p><p>" + html_escape(e.what()) + "</p>";
    return r;
}

} // namespace

HttpReply Service::oauth_endpoint(const HttpRequest& request, const std::string& which) {
    if (which == "auth") {
        try {
            auto params = to_map(request.query);
            if (request.method == "POST")
                for (const auto& [k, v] : parse_query(request.body))
                    params.emplace(k, v);
            HttpReply r;
            r.status = 302;
            r.headers.emplace_back("Location",
                                   oauth.authorize(params, knobs.deny_consent, now_ms()));
            r.headers.emplace_back("Content-Type", "text/html; charset=UTF-8");
            return r;
        } catch (const OAuthError& e) {
            return error_page(e);
        }
    }
    if (request.method != "POST") throw ApiError(405, "methodNotAllowed", "Use POST.");
    const auto form = form_of(request);
    if (which == "token") {
        HttpReply r = HttpReply::json(
            200, oauth.token(form, basic_auth(request), now_ms(), knobs.access_token_lifetime_s)
                     .dump(2));
        r.headers.emplace_back("Cache-Control", "no-cache, no-store, max-age=0, must-revalidate");
        return r;
    }
    auto it = form.find("token");
    if (it == form.end() || !oauth.revoke(it->second))
        throw OAuthError(400, "invalid_token", "Token expired or revoked");
    return HttpReply::json(200, "{}");
}

} // namespace sandbox
