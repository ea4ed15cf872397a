#include "support/sandbox_client.h"

#include <stdexcept>

namespace testsupport {

using support::http::Request;
using support::http::Response;

Response SandboxClient::get(const std::string& path) const {
    Request r;
    r.url = base_ + path;
    if (!token_.empty()) r.headers.emplace_back("Authorization", "Bearer " + token_);
    return support::http::perform(r);
}

Response SandboxClient::post(const std::string& path, const nlohmann::json& body) const {
    Request r;
    r.method = "POST";
    r.url = base_ + path;
    r.body = body.dump();
    r.headers.emplace_back("Content-Type", "application/json");
    if (!token_.empty()) r.headers.emplace_back("Authorization", "Bearer " + token_);
    return support::http::perform(r);
}

nlohmann::json SandboxClient::get_json(const std::string& path) const {
    const Response r = get(path);
    if (!r.ok())
        throw std::runtime_error("GET " + path + " gave " + std::to_string(r.status) + ": " +
                                 r.body);
    return r.json();
}

nlohmann::json SandboxClient::post_json(const std::string& path, const nlohmann::json& body) const {
    const Response r = post(path, body);
    if (!r.ok())
        throw std::runtime_error("POST " + path + " gave " + std::to_string(r.status) + ": " +
                                 r.body);
    return r.body.empty() ? nlohmann::json() : r.json();
}

nlohmann::json SandboxClient::control(const std::string& method, const std::string& path,
                                      const nlohmann::json& body) const {
    Request r;
    r.method = method;
    r.url = base_ + "/_emulator/" + path;
    if (method == "POST") {
        r.body = body.dump();
        r.headers.emplace_back("Content-Type", "application/json");
    }
    const Response resp = support::http::perform(r);
    if (!resp.ok())
        throw std::runtime_error(method + " " + path + " gave " + std::to_string(resp.status));
    return resp.json();
}

Response SandboxClient::post_form(const std::string& path, const std::string& form) const {
    Request r;
    r.method = "POST";
    r.url = base_ + path;
    r.body = form;
    r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    return support::http::perform(r);
}

} // namespace testsupport
