#include "sandbox/oauth.h"

#include "sandbox/http_types.h"
#include "sandbox/mime.h"

#include "support/crypto.h"

#include <stdexcept>

namespace sandbox {

const char* const GMAIL_SCOPES = "https://www.googleapis.com/auth/gmail.modify "
                                 "https://www.googleapis.com/auth/gmail.settings.basic";

namespace {

constexpr int64_t CODE_LIFETIME_MS = 10 * 60 * 1000;

std::string value_of(const std::map<std::string, std::string>& m, const std::string& key) {
    auto it = m.find(key);
    return it == m.end() ? "" : it->second;
}

std::string s256(const std::string& verifier) {
    return support::base64url_encode(support::sha256(verifier));
}

} // namespace

std::string random_token(size_t bytes) {
    return support::base64url_encode(support::random_bytes(bytes));
}

bool is_loopback_redirect(const std::string& uri) {
    const std::string scheme = "http://";
    if (uri.rfind(scheme, 0) != 0) return false;
    std::string rest = uri.substr(scheme.size());
    const size_t end = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, end);
    if (authority.find('@') != std::string::npos) return false;
    std::string host = authority;
    if (!host.empty() && host.front() == '[') {
        const size_t close = host.find(']');
        if (close == std::string::npos) return false;
        host = host.substr(0, close + 1);
    } else if (const size_t colon = host.find(':'); colon != std::string::npos) {
        host = host.substr(0, colon);
    }
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

OAuthServer::OAuthServer()
    : client_id_("nimbal-sandbox-" + random_token(9) + ".apps.googleusercontent.com"),
      client_secret_("GOCSPX-" + random_token(21)) {}

std::string OAuthServer::authorize(const std::map<std::string, std::string>& params, bool deny,
                                   int64_t now_ms) {
    const std::string client = value_of(params, "client_id");
    if (client != client_id_)
        throw OAuthError(401, "invalid_client", "The OAuth client was not found.");
    const std::string redirect = value_of(params, "redirect_uri");
    if (!is_loopback_redirect(redirect))
        throw OAuthError(400, "redirect_uri_mismatch",
                         "You can't sign in to this app because it doesn't comply with Google's "
                         "OAuth 2.0 policy. redirect_uri=" +
                             redirect);
    std::string method = value_of(params, "code_challenge_method");
    const std::string challenge = value_of(params, "code_challenge");
    if (!challenge.empty() && method.empty()) method = "plain";
    if (!challenge.empty() && method != "S256" && method != "plain")
        throw OAuthError(400, "invalid_request", "Invalid code_challenge_method: " + method);

    const std::string state = value_of(params, "state");
    const char sep = redirect.find('?') == std::string::npos ? '?' : '&';
    std::string location = redirect + sep;
    if (!state.empty()) location += "state=" + url_encode(state) + "&";
    if (value_of(params, "response_type") != "code")
        return location + "error=unsupported_response_type";
    if (deny) return location + "error=access_denied";

    std::string scope = value_of(params, "scope");
    if (scope.empty()) return location + "error=invalid_scope";
    const std::string code = "4/0A" + random_token(32);
    codes_[code] = Code{redirect, scope, challenge, method, now_ms + CODE_LIFETIME_MS};
    return location + "code=" + url_encode(code) + "&scope=" + url_encode(scope);
}

void OAuthServer::authenticate_client(
    const std::map<std::string, std::string>& form,
    const std::optional<std::pair<std::string, std::string>>& basic) const {
    std::string id = value_of(form, "client_id");
    std::string secret = value_of(form, "client_secret");
    if (basic) {
        id = basic->first;
        secret = basic->second;
    }
    if (id != client_id_)
        throw OAuthError(401, "invalid_client", "The OAuth client was not found.");
    if (!support::constant_time_equals(secret, client_secret_))
        throw OAuthError(401, "invalid_client", "Unauthorized");
}

nlohmann::ordered_json
OAuthServer::token(const std::map<std::string, std::string>& form,
                   const std::optional<std::pair<std::string, std::string>>& basic, int64_t now_ms,
                   int64_t lifetime_s) {
    const std::string grant = value_of(form, "grant_type");
    if (grant.empty()) throw OAuthError(400, "unsupported_grant_type", "Invalid grant_type: ");
    if (grant != "authorization_code" && grant != "refresh_token")
        throw OAuthError(400, "unsupported_grant_type", "Invalid grant_type: " + grant);
    authenticate_client(form, basic);

    nlohmann::ordered_json answer;
    if (grant == "authorization_code") {
        const std::string code = value_of(form, "code");
        if (code.empty())
            throw OAuthError(400, "invalid_request", "Missing required parameter: code");
        auto it = codes_.find(code);
        if (it == codes_.end() || it->second.expires_ms < now_ms)
            throw OAuthError(400, "invalid_grant", "Malformed auth code.");
        const Code c = it->second;
        codes_.erase(it); // single use, whatever the outcome
        if (value_of(form, "redirect_uri") != c.redirect_uri)
            throw OAuthError(400, "redirect_uri_mismatch", "Bad Request");
        if (!c.challenge.empty()) {
            const std::string verifier = value_of(form, "code_verifier");
            if (verifier.empty()) throw OAuthError(400, "invalid_grant", "Missing code verifier.");
            const std::string expected = c.method == "S256" ? s256(verifier) : verifier;
            if (!support::constant_time_equals(expected, c.challenge))
                throw OAuthError(400, "invalid_grant", "Invalid code verifier.");
        }
        const TokenGrant g = issue(c.scope, now_ms, lifetime_s);
        answer["access_token"] = g.access_token;
        answer["expires_in"] = g.expires_in;
        answer["refresh_token"] = g.refresh_token;
        answer["scope"] = g.scope;
        answer["token_type"] = "Bearer";
        return answer;
    }
    const std::string refresh = value_of(form, "refresh_token");
    if (refresh.empty())
        throw OAuthError(400, "invalid_request", "Missing required parameter: refresh_token");
    auto it = refresh_tokens_.find(refresh);
    if (it == refresh_tokens_.end() || it->second.revoked)
        throw OAuthError(400, "invalid_grant", "Token has been expired or revoked.");
    answer["access_token"] = mint_access(refresh, it->second.scope, now_ms, lifetime_s);
    answer["expires_in"] = lifetime_s;
    answer["scope"] = it->second.scope;
    answer["token_type"] = "Bearer";
    return answer;
}

std::string OAuthServer::mint_access(const std::string& refresh_token, const std::string& scope,
                                     int64_t now_ms, int64_t lifetime_s) {
    std::string token = "ya29.a0" + random_token(48);
    access_tokens_[token] = Access{refresh_token, scope, now_ms + lifetime_s * 1000};
    return token;
}

TokenGrant OAuthServer::issue(const std::string& scope, int64_t now_ms, int64_t lifetime_s) {
    TokenGrant g;
    g.refresh_token = "1//0g" + random_token(40);
    refresh_tokens_[g.refresh_token] = Refresh{scope, false};
    g.access_token = mint_access(g.refresh_token, scope, now_ms, lifetime_s);
    g.expires_in = lifetime_s;
    g.scope = scope;
    return g;
}

bool OAuthServer::revoke(const std::string& token) {
    if (auto it = refresh_tokens_.find(token); it != refresh_tokens_.end()) {
        it->second.revoked = true;
        for (auto a = access_tokens_.begin(); a != access_tokens_.end();) {
            if (a->second.refresh_token == token)
                a = access_tokens_.erase(a);
            else
                ++a;
        }
        return true;
    }
    return access_tokens_.erase(token) > 0;
}

void OAuthServer::expire_access_tokens() {
    for (auto& [token, access] : access_tokens_)
        access.expires_ms = 0;
}

AccessCheck OAuthServer::check_access(const std::string& access_token, int64_t now_ms) const {
    auto it = access_tokens_.find(access_token);
    if (it == access_tokens_.end()) return AccessCheck::invalid;
    if (it->second.expires_ms <= now_ms) return AccessCheck::expired;
    return AccessCheck::ok;
}

std::string OAuthServer::scope_of(const std::string& access_token) const {
    auto it = access_tokens_.find(access_token);
    return it == access_tokens_.end() ? "" : it->second.scope;
}

nlohmann::json OAuthServer::to_json() const {
    nlohmann::json refresh = nlohmann::json::array();
    for (const auto& [token, r] : refresh_tokens_)
        refresh.push_back({{"token", token}, {"scope", r.scope}, {"revoked", r.revoked}});
    nlohmann::json access = nlohmann::json::array();
    for (const auto& [token, a] : access_tokens_)
        access.push_back({{"token", token},
                          {"refresh_token", a.refresh_token},
                          {"scope", a.scope},
                          {"expires_ms", a.expires_ms}});
    return {{"client_id", client_id_},
            {"client_secret", client_secret_},
            {"refresh_tokens", refresh},
            {"access_tokens", access}};
}

void OAuthServer::load_json(const nlohmann::json& state) {
    client_id_ = state.at("client_id").get<std::string>();
    client_secret_ = state.at("client_secret").get<std::string>();
    codes_.clear();
    refresh_tokens_.clear();
    access_tokens_.clear();
    for (const auto& r : state.value("refresh_tokens", nlohmann::json::array()))
        refresh_tokens_[r.at("token").get<std::string>()] =
            Refresh{r.value("scope", ""), r.value("revoked", false)};
    for (const auto& a : state.value("access_tokens", nlohmann::json::array()))
        access_tokens_[a.at("token").get<std::string>()] = Access{
            a.value("refresh_token", ""), a.value("scope", ""), a.value("expires_ms", int64_t{0})};
}

} // namespace sandbox
