#pragma once
// Google OAuth credentials in the authorized-user form that Google's own libraries read and
// write (token.json), and the refresh-token grant against the file's token endpoint.
#include "support/timeutil.h"

#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace support {

// The token endpoint refused the grant (revoked, expired or unknown refresh token).
class RefreshError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct Credentials {
    std::string token; // the access token
    std::string refresh_token;
    std::string token_uri = "https://oauth2.googleapis.com/token";
    std::string client_id;
    std::string client_secret;
    std::vector<std::string> scopes;
    std::optional<TimePoint> expiry; // UTC
    // The whole document as read, so fields this product does not use survive a rewrite.
    nlohmann::ordered_json extra = nlohmann::ordered_json::object();

    // Expired means within Google's refresh margin (3 min 45 s) of the expiry or past it.
    bool expired() const;
    bool valid() const { return !token.empty() && !expired(); }
};

// Reads token.json; `scopes` are used when the file names none. Throws std::runtime_error
// when the file cannot be read or is not an authorized-user document.
Credentials load_authorized_user_file(const std::filesystem::path& path,
                                      const std::vector<std::string>& scopes);
Credentials credentials_from_json(const nlohmann::ordered_json& doc,
                                  const std::vector<std::string>& scopes);

// token.json text: Google's field names, expiry as YYYY-MM-DDTHH:MM:SS.ffffffZ, unknown fields
// kept.
std::string authorized_user_json(const Credentials& credentials);
// Writes it atomically with mode 0600.
void save_authorized_user_file(const std::filesystem::path& path, const Credentials& credentials);

// An OAuth client file's "installed" (or "web") section, as Google Cloud Console writes it.
struct InstalledClient {
    std::string client_id, client_secret, auth_uri, token_uri;
};
// Throws std::runtime_error naming what is missing.
InstalledClient installed_client_from_json(const nlohmann::json& doc);

// Where a client file may send the browser and the authorization code. A doctored file could
// otherwise make any address (a javascript: URL too) the consent page, and have the code, the
// client secret and the PKCE verifier posted to any host. Google's own endpoints pass, exactly
// as its client files and libraries write them, and, where an emulator stands in for Google,
// addresses on that emulator's loopback origin.
inline constexpr std::array<const char*, 2> GOOGLE_AUTH_URIS = {
    "https://accounts.google.com/o/oauth2/auth", "https://accounts.google.com/o/oauth2/v2/auth"};
inline constexpr std::array<const char*, 3> GOOGLE_TOKEN_URIS = {
    "https://oauth2.googleapis.com/token", "https://accounts.google.com/o/oauth2/token",
    "https://www.googleapis.com/oauth2/v4/token"};

// "http://127.0.0.1:4000" for an http or https URL on 127.0.0.1, localhost or [::1] without
// user information; "" for any other text.
std::string loopback_origin(std::string_view url);

// "" when `uri` may be a client's `field` ("auth_uri" or "token_uri"), else what is wrong,
// naming the field and what is allowed. `emulator_origin` ("" for none) admits its addresses.
std::string oauth_endpoint_problem(std::string_view field, std::string_view uri,
                                   std::string_view emulator_origin);
// The first problem of the endpoints of every client section of a client file ("installed"
// and "web"), as installed_client_from_json reads them; "" when there is none.
std::string client_file_endpoint_problem(const nlohmann::json& doc,
                                         std::string_view emulator_origin);

// The authorization-code grant of a consent that came back to `redirect_uri`, with the PKCE
// verifier of its challenge. Throws RefreshError when the endpoint refuses the code and
// http::TransportError when it cannot be reached.
Credentials exchange_authorization_code(const InstalledClient& client, const std::string& code,
                                        const std::string& redirect_uri,
                                        const std::string& code_verifier,
                                        const std::vector<std::string>& scopes);

// The refresh-token grant. Throws RefreshError when the endpoint refuses it and
// http::TransportError when it cannot be reached; `credentials` is unchanged then.
void refresh_credentials(Credentials& credentials);

// A credential shared by the requests of one client: hands out a current access token,
// refreshing it (and rewriting the token file) when it has expired.
class CredentialSource {
  public:
    CredentialSource(Credentials credentials, std::filesystem::path token_path);
    // A valid access token; refreshes first when needed (errors as refresh_credentials).
    std::string access_token();
    // Forces a refresh after the API refused the current token.
    std::string refresh_after_rejection(const std::string& rejected_token);
    Credentials snapshot() const;

  private:
    void refresh_locked();
    mutable std::mutex mutex_;
    Credentials credentials_;
    std::filesystem::path token_path_;
};

} // namespace support
