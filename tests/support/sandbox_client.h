#pragma once
// Raw HTTP calls to the Gmail API emulator for the sandbox tests: they check the wire format,
// so they speak HTTP themselves rather than through the product's Gmail client.
#include "support/http_client.h"

#include <nlohmann/json.hpp>

#include <string>

namespace testsupport {

class SandboxClient {
  public:
    SandboxClient(std::string base_url, std::string access_token)
        : base_(std::move(base_url)), token_(std::move(access_token)) {}

    void set_token(std::string token) { token_ = std::move(token); }
    // GET/POST under base_url with the bearer token; never throws for an HTTP status.
    support::http::Response get(const std::string& path) const;
    support::http::Response post(const std::string& path, const nlohmann::json& body) const;
    // The same, requiring a 2xx answer, parsed as JSON.
    nlohmann::json get_json(const std::string& path) const;
    nlohmann::json post_json(const std::string& path, const nlohmann::json& body) const;
    // A control-API call (no token).
    nlohmann::json control(const std::string& method, const std::string& path,
                           const nlohmann::json& body = nlohmann::json::object()) const;
    // A form POST (token endpoint), no bearer token.
    support::http::Response post_form(const std::string& path, const std::string& form) const;

  private:
    std::string base_;
    std::string token_;
};

} // namespace testsupport
