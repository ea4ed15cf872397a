#pragma once
// The product's HTTP client: libcurl with one connection cache shared by every thread
// (keep-alive, HTTP/2 over TLS when offered), time-outs on every call, JSON helpers and
// streamed bodies. Transport failures and HTTP error statuses are distinct error types.
#include "support/url.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Response {
    int status = 0;
    Headers headers; // lower-case names
    std::string body;

    std::optional<std::string> header(const std::string& name) const;
    // Throws nlohmann::json::parse_error when the body is not JSON.
    nlohmann::json json() const;
    bool ok() const { return status >= 200 && status < 300; }
};

// Could not connect, timed out, or the connection broke.
class TransportError : public std::runtime_error {
  public:
    explicit TransportError(const std::string& message, bool timed_out = false)
        : std::runtime_error(message), timed_out(timed_out) {}
    bool timed_out;
};

// The server answered with a status of 400 or more.
class StatusError : public std::runtime_error {
  public:
    explicit StatusError(Response response);
    Response response;
};

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::string body;
    std::chrono::milliseconds connect_timeout{10000};
    std::chrono::milliseconds timeout{30000};
    // Streams the body: called for each received chunk instead of collecting it; return false
    // to stop the transfer. Headers and status are known before the first call.
    std::function<bool(std::string_view chunk, const Response& head)> on_data;
    // Polled before and during the transfer; true ends it with a TransportError, so that a
    // shutdown never waits for a slow server.
    std::function<bool()> cancelled;
    bool follow_redirects = false;
};

// Performs the request; returns any HTTP status. Throws TransportError.
Response perform(const Request& request);
// As perform, but throws StatusError for statuses of 400 or more.
Response perform_checked(const Request& request);

// JSON conveniences (Content-Type and Accept set; status >= 400 throws StatusError).
nlohmann::json get_json(const std::string& url, Headers headers = {},
                        std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));
nlohmann::json post_json(const std::string& url, const nlohmann::json& body, Headers headers = {},
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));

// application/x-www-form-urlencoded text of the pairs.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);
using support::url_encode;

// Splits a server-sent-events stream into events as chunks arrive.
class SseParser {
  public:
    struct Event {
        std::string event; // "message" when the stream names none
        std::string data;
        std::string id;
    };
    // Returns the events completed by this chunk.
    std::vector<Event> feed(std::string_view chunk);

  private:
    std::string buffer_;
    Event current_;
    bool has_data_ = false;
};

} // namespace support::http
