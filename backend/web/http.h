#pragma once
// The HTTP request and response as route handlers see them. Only server.cpp knows the
// server library; everything else speaks these types.
#include "support/text_socket.h"
#include "support/url.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace backend::web {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Request bodies: uploads (files) may be large; everything else is a small JSON document.
inline constexpr size_t MAX_UPLOAD_BODY_BYTES = 32u * 1024 * 1024;
inline constexpr size_t MAX_BODY_BYTES = 1024u * 1024;

using support::iequals;
using support::parse_query;
using support::percent_decode;

// One part of a multipart/form-data body: a text field, or a file with its name.
struct FormPart {
    std::string name;
    std::optional<std::string> filename; // set for a file
    std::string content_type;
    std::string body;
};

struct Request {
    std::string method; // "GET", "POST", …
    std::string path;   // percent-decoded, without the query
    std::string raw_query;
    std::vector<std::pair<std::string, std::string>> query; // decoded, in order
    Headers headers;
    std::string body;
    std::string peer_ip;
    uint16_t peer_port = 0;
    uint16_t local_port = 0; // the server's end of the connection
    std::string scheme = "http";
    std::map<std::string, std::string> path_params;
    // A GET asking to become a WebSocket (Upgrade: websocket).
    bool websocket_upgrade = false;

    std::optional<std::string> header(const std::string& name) const;
    // The parts of a multipart/form-data body, in order (empty for other bodies and for one
    // whose parts cannot be read).
    std::vector<FormPart> form_parts;
    const FormPart* form_part(const std::string& name) const;

    std::optional<std::string> query_param(const std::string& name) const;
    std::map<std::string, std::string> cookies() const;
    // The media type of Content-Type, lower-cased, without parameters ("" when absent).
    std::string content_type() const;
};

struct Response {
    int status = 200;
    Headers headers;
    std::string body;
    // The answer to a WebSocket upgrade that is taken: the socket is opened and this makes the
    // session that serves it (status and body are then not sent).
    std::function<std::shared_ptr<support::SocketSession>(std::shared_ptr<support::TextSocket>)>
        websocket_session;

    static Response json(int status, const nlohmann::ordered_json& body);
    static Response json(const nlohmann::ordered_json& body) { return json(200, body); }
    static Response detail(int status, const std::string& message);
    static Response html(const std::string& body);
    static Response redirect(const std::string& location, int status = 303);
    static Response empty(int status);

    void set_header(const std::string& name, const std::string& value);
    void add_header(const std::string& name, const std::string& value);
    std::optional<std::string> header(const std::string& name) const;
};

// An error a handler raises to end the request with a status and a {"detail": …} body.
class HttpError : public std::runtime_error {
  public:
    HttpError(int status, const std::string& detail) : std::runtime_error(detail), status(status) {}
    int status;
};

// Body, query or path parameters that break their declared constraints (answered 422).
struct FieldProblem {
    std::vector<std::string> loc; // e.g. {"body", "pin"}
    std::string msg;
    std::string type;
};
class RequestValidationError : public std::runtime_error {
  public:
    explicit RequestValidationError(std::vector<FieldProblem> problems)
        : std::runtime_error("request validation failed"), problems(std::move(problems)) {}
    std::vector<FieldProblem> problems;
};

// A decoded request path with its "." and ".." segments resolved (never above the root), so
// that every later decision (public or gated, which route) sees the path the route sees.
std::string normalize_path(const std::string& path);

} // namespace backend::web
