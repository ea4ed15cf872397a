#pragma once
// Google OAuth credentials in the authorized-user form that Google's own libraries read and
// write (token.json), and the refresh-token grant against the file's token endpoint.
#include "support/timeutil.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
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
