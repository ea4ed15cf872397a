#include "support/google_oauth.h"

#include "support/files.h"
#include "support/http_client.h"

#include <date/date.h>

#include <algorithm>
#include <span>
#include <sstream>

namespace support {
namespace {

constexpr const char* DEFAULT_AUTH_URI = "https://accounts.google.com/o/oauth2/auth";
constexpr const char* DEFAULT_TOKEN_URI = "https://oauth2.googleapis.com/token";

constexpr auto REFRESH_THRESHOLD = std::chrono::minutes(3) + std::chrono::seconds(45);

std::optional<TimePoint> parse_expiry(const std::string& text) {
    // Google's libraries write "2026-03-01T07:00:00.123456Z" or without the fraction.
    std::string s = text;
    if (!s.empty() && s.back() == 'Z') s.pop_back();
    std::istringstream in(s);
    date::sys_time<std::chrono::microseconds> tp;
    in >> date::parse("%FT%T", tp);
    if (in.fail()) return std::nullopt;
    return tp;
}

std::string text_field(const nlohmann::ordered_json& doc, const char* key) {
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : "";
}

} // namespace

bool Credentials::expired() const {
    if (!expiry) return false;
    return utc_now() >= *expiry - REFRESH_THRESHOLD;
}

Credentials credentials_from_json(const nlohmann::ordered_json& doc,
                                  const std::vector<std::string>& scopes) {
    if (!doc.is_object()) throw std::runtime_error("token file is not a JSON object");
    Credentials c;
    c.extra = doc;
    c.token = text_field(doc, "token");
    if (c.token.empty()) c.token = text_field(doc, "access_token");
    c.refresh_token = text_field(doc, "refresh_token");
    if (auto uri = text_field(doc, "token_uri"); !uri.empty()) c.token_uri = uri;
    c.client_id = text_field(doc, "client_id");
    c.client_secret = text_field(doc, "client_secret");
    // Google's loader refuses files without these three the same way.
    std::string missing;
    for (const char* key : {"client_secret", "client_id", "refresh_token"})
        if (!doc.contains(key)) missing += std::string(missing.empty() ? "" : ", ") + key;
    if (!missing.empty())
        throw std::runtime_error(
            "Authorized user info was not in the expected format, missing fields " + missing + ".");
    if (auto it = doc.find("scopes"); it != doc.end()) {
        if (it->is_array()) {
            for (const auto& s : *it)
                if (s.is_string()) c.scopes.push_back(s.get<std::string>());
        } else if (it->is_string()) {
            std::istringstream in(it->get<std::string>());
            for (std::string s; in >> s;)
                c.scopes.push_back(s);
        }
    }
    if (c.scopes.empty()) c.scopes = scopes;
    if (auto e = text_field(doc, "expiry"); !e.empty()) c.expiry = parse_expiry(e);
    return c;
}

Credentials load_authorized_user_file(const std::filesystem::path& path,
                                      const std::vector<std::string>& scopes) {
    const std::string text = read_file_or_throw(path);
    auto doc = nlohmann::ordered_json::parse(text, nullptr, false);
    if (doc.is_discarded())
        throw std::runtime_error("token file " + path.string() + " is not valid JSON");
    return credentials_from_json(doc, scopes);
}

std::string authorized_user_json(const Credentials& c) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["token"] = c.token;
    out["refresh_token"] = c.refresh_token;
    out["token_uri"] = c.token_uri;
    out["client_id"] = c.client_id;
    out["client_secret"] = c.client_secret;
    out["scopes"] = c.scopes;
    out["universe_domain"] = c.extra.contains("universe_domain")
                                 ? c.extra["universe_domain"]
                                 : nlohmann::ordered_json("googleapis.com");
    out["account"] = c.extra.contains("account") ? c.extra["account"] : nlohmann::ordered_json("");
    if (c.expiry) out["expiry"] = date::format("%FT%TZ", *c.expiry);
    // Keep whatever else the file carried (fields of newer library versions, for instance).
    for (const auto& [key, value] : c.extra.items())
        if (!out.contains(key) && key != "access_token" && key != "expiry") out[key] = value;
    return out.dump();
}

void save_authorized_user_file(const std::filesystem::path& path, const Credentials& credentials) {
    atomic_write_file(path, authorized_user_json(credentials), std::filesystem::perms(0600));
    std::error_code ec;
    std::filesystem::permissions(path, std::filesystem::perms(0600),
                                 std::filesystem::perm_options::replace, ec);
}

namespace {

// Posts a grant to the token endpoint and applies its answer to `c`. Throws RefreshError when
// the endpoint refuses it; `c` is unchanged then.
void token_grant(Credentials& c, const std::vector<std::pair<std::string, std::string>>& form) {
    http::Request req{.method = "POST",
                      .url = c.token_uri,
                      .headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                                  {"Accept", "application/json"}},
                      .body = http::form_encode(form),
                      .timeout = std::chrono::seconds(30)};
    const http::Response r = http::perform(req); // TransportError propagates
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (r.status >= 400 || body.is_discarded() || !body.is_object() ||
        !body.contains("access_token") || !body["access_token"].is_string()) {
        std::string message = "token endpoint answered HTTP " + std::to_string(r.status);
        if (body.is_object() && body.contains("error")) {
            const auto& err = body["error"];
            message = err.is_string() ? err.get<std::string>() : err.dump();
            if (body.contains("error_description") && body["error_description"].is_string())
                message += ": " + body["error_description"].get<std::string>();
        }
        throw RefreshError(message);
    }
    c.token = body["access_token"].get<std::string>();
    if (body.contains("refresh_token") && body["refresh_token"].is_string())
        c.refresh_token = body["refresh_token"].get<std::string>();
    if (body.contains("expires_in") && body["expires_in"].is_number()) {
        const auto secs = body["expires_in"].get<double>();
        c.expiry = utc_now() + std::chrono::microseconds(static_cast<long long>(secs * 1e6));
    } else {
        c.expiry.reset();
    }
    if (body.contains("scope") && body["scope"].is_string()) {
        std::vector<std::string> granted;
        std::istringstream in(body["scope"].get<std::string>());
        for (std::string s; in >> s;)
            granted.push_back(s);
        if (!granted.empty()) c.scopes = granted;
    }
}

} // namespace

void refresh_credentials(Credentials& c) {
    if (c.refresh_token.empty()) throw RefreshError("no refresh token");
    token_grant(c, {{"grant_type", "refresh_token"},
                    {"client_id", c.client_id},
                    {"client_secret", c.client_secret},
                    {"refresh_token", c.refresh_token}});
}

Credentials exchange_authorization_code(const InstalledClient& client, const std::string& code,
                                        const std::string& redirect_uri,
                                        const std::string& code_verifier,
                                        const std::vector<std::string>& scopes) {
    Credentials c;
    c.token_uri = client.token_uri;
    c.client_id = client.client_id;
    c.client_secret = client.client_secret;
    c.scopes = scopes;
    token_grant(c, {{"grant_type", "authorization_code"},
                    {"code", code},
                    {"client_id", client.client_id},
                    {"client_secret", client.client_secret},
                    {"redirect_uri", redirect_uri},
                    {"code_verifier", code_verifier}});
    return c;
}

InstalledClient installed_client_from_json(const nlohmann::json& doc) {
    const nlohmann::json* section = nullptr;
    for (const char* key : {"installed", "web"})
        if (doc.is_object() && doc.contains(key) && doc[key].is_object()) {
            section = &doc[key];
            break;
        }
    if (!section)
        throw std::runtime_error("the OAuth client file has no 'installed' or 'web' object");
    auto text = [&](const char* key, const char* fallback) -> std::string {
        const auto it = section->find(key);
        if (it != section->end() && it->is_string() && !it->get_ref<const std::string&>().empty())
            return it->get<std::string>();
        if (fallback) return fallback;
        throw std::runtime_error(std::string("the OAuth client file has no ") + key);
    };
    return {text("client_id", nullptr), text("client_secret", ""),
            text("auth_uri", DEFAULT_AUTH_URI), text("token_uri", DEFAULT_TOKEN_URI)};
}

std::string loopback_origin(std::string_view url) {
    size_t scheme_end = 0;
    if (url.starts_with("http://"))
        scheme_end = 7;
    else if (url.starts_with("https://"))
        scheme_end = 8;
    else
        return "";
    const size_t authority_end = std::min(url.find_first_of("/?#", scheme_end), url.size());
    const std::string_view authority = url.substr(scheme_end, authority_end - scheme_end);
    std::string_view host = authority;
    if (const size_t colon = authority.rfind(':');
        colon != std::string_view::npos && authority.back() != ']') {
        host = authority.substr(0, colon);
        const std::string_view port = authority.substr(colon + 1);
        if (port.empty() || port.size() > 5 ||
            !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return "";
    }
    if (host != "127.0.0.1" && host != "localhost" && host != "[::1]") return "";
    return std::string(url.substr(0, authority_end));
}

std::string oauth_endpoint_problem(std::string_view field, std::string_view uri,
                                   std::string_view emulator_origin) {
    const bool token = field == "token_uri";
    std::string allowed;
    const auto& google = token ? std::span<const char* const>(GOOGLE_TOKEN_URIS)
                               : std::span<const char* const>(GOOGLE_AUTH_URIS);
    for (size_t i = 0; i < google.size(); ++i) {
        if (uri == google[i]) return "";
        allowed += std::string(i == 0 ? "" : i + 1 == google.size() ? " or " : ", ") + google[i];
    }
    const bool plain = std::none_of(uri.begin(), uri.end(), [](char c) {
        return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '\\';
    });
    if (!emulator_origin.empty() && plain && loopback_origin(uri) == emulator_origin) return "";
    std::string problem = "'" + std::string(field) + "' must be " +
                          (token ? "one of Google's token endpoints" : "Google's sign-in page") +
                          " (" + allowed + ")";
    if (!emulator_origin.empty())
        problem += ", or an address of the Gmail emulator at " + std::string(emulator_origin);
    return problem + ".";
}

std::string client_file_endpoint_problem(const nlohmann::json& doc,
                                         std::string_view emulator_origin) {
    if (!doc.is_object()) return "";
    for (const char* key : {"installed", "web"}) {
        const auto section = doc.find(key);
        if (section == doc.end() || !section->is_object()) continue;
        for (const auto& [field, fallback] :
             {std::pair{"auth_uri", DEFAULT_AUTH_URI}, std::pair{"token_uri", DEFAULT_TOKEN_URI}}) {
            const auto it = section->find(field);
            const bool given = it != section->end() && it->is_string() &&
                               !it->get_ref<const std::string&>().empty();
            const std::string problem = oauth_endpoint_problem(
                field, given ? it->get_ref<const std::string&>() : fallback, emulator_origin);
            if (!problem.empty()) return problem;
        }
    }
    return "";
}

CredentialSource::CredentialSource(Credentials credentials, std::filesystem::path token_path)
    : credentials_(std::move(credentials)), token_path_(std::move(token_path)) {}

void CredentialSource::refresh_locked() {
    Credentials fresh = credentials_;
    refresh_credentials(fresh);
    credentials_ = fresh;
    if (!token_path_.empty()) save_authorized_user_file(token_path_, credentials_);
}

std::string CredentialSource::access_token() {
    std::lock_guard lock(mutex_);
    if (!credentials_.valid() && !credentials_.refresh_token.empty()) refresh_locked();
    return credentials_.token;
}

std::string CredentialSource::refresh_after_rejection(const std::string& rejected_token) {
    std::lock_guard lock(mutex_);
    // Another request may have refreshed meanwhile.
    if (credentials_.token == rejected_token) refresh_locked();
    return credentials_.token;
}

Credentials CredentialSource::snapshot() const {
    std::lock_guard lock(mutex_);
    return credentials_;
}

} // namespace support
