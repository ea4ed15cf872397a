// One HTTP/1.1 connection: requests are read one at a time (headers within the header time
// limit, then the body), refused early when they break a limit, handed to the handler, and
// answered in order; keep-alive connections then wait for the next request.
#include "support/http_status.h"
#include "support/logging.h"
#include "web/multipart.h"
#include "web/server_connections.h"

#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

namespace backend::web::detail {
namespace {

support::Logger log_("backend.server");

// What a refused request reads: the same {"detail": …} shape as every other error.
std::string detail_body(const std::string& detail) {
    return nlohmann::ordered_json{{"detail", detail}}.dump();
}

// Copies the parsed message into the Request that handlers see and leaves req intact, because
// respond still reads the original for keep-alive and upgrade.
Request convert(const bhttp::request<bhttp::string_body>& req) {
    Request r;
    r.method = std::string(req.method_string());
    const std::string target(req.target());
    const auto q = target.find('?');
    r.path = percent_decode(target.substr(0, q), false);
    if (q != std::string::npos) {
        const auto hash = target.find('#', q);
        // For "/a?x=1#top", q is 2 and hash is 6, so three characters are taken: "x=1".
        r.raw_query =
            target.substr(q + 1, hash == std::string::npos ? std::string::npos : hash - q - 1);
        r.query = parse_query(r.raw_query);
    }
    for (const auto& field : req)
        r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    r.body = req.body();
    // content_type() searches r.headers, so this must come after the loop that fills them.
    if (r.content_type() == "multipart/form-data")
        r.form_parts = parse_form_data(r.header("Content-Type").value_or(""), r.body);
    r.websocket_upgrade = req.method() == bhttp::verb::get && websocket::is_upgrade(req);
    return r;
}

// Read errors that mean the client broke a rule (as opposed to leaving or being too slow).
std::optional<std::pair<int, std::string>> refusal_for(const beast::error_code& ec) {
    // The two limit errors share the category tested below, so they must be picked out first or
    // they would turn into a 400.
    if (ec == bhttp::error::body_limit) return std::pair{413, "The request body is too large."};
    if (ec == bhttp::error::header_limit)
        return std::pair{431, "The request's header fields are too large."};
    // Comparing categories catches the parser's errors as a group. The two exceptions mean the
    // client closed before or within a message, and socket errors and timeouts have other
    // categories; these give nullopt, and the callers then close without an answer.
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
        return std::pair{400, "The request is malformed."};
    return std::nullopt;
}

} // namespace

HttpConnection::HttpConnection(tcp::socket socket, std::shared_ptr<ServerShared> shared)
    : shared_(std::move(shared)), stream_(std::move(socket)) {
    boost::system::error_code ec;
    // The error_code overload doesn't throw if the client has already gone by now.
    const auto remote = stream_.socket().remote_endpoint(ec);
    if (!ec) {
        peer_ip_ = remote.address().to_string();
        peer_port_ = remote.port();
    } else {
        peer_ip_ = "unknown";
    }
    const auto local = stream_.socket().local_endpoint(ec);
    if (!ec) local_port_ = local.port();
}

void HttpConnection::start() {
    read_header();
}

// Gives up this connection unless it is busy, which lasts from dispatch or refuse until the answer
// is written. One that is still reading a request or waiting for the next can be closed.
bool HttpConnection::evict() {
    if (busy_) return false;
    close();
    return true;
}

void HttpConnection::close() {
    if (closed_) return;
    // Set before the stream is closed, since closing cancels pending reads, and on_header and
    // on_body check this flag when they then run.
    closed_ = true;
    boost::system::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
}

void HttpConnection::read_header() {
    const auto& limits = shared_->limits();
    // Each message needs a fresh parser, with its limits set before the read starts. buffer_ is
    // kept, as it may already hold the first bytes of the next request.
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
    parser_->body_limit(limits.max_body_bytes);
    stream_.expires_after(limits.header_timeout);
    bhttp::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->on_header(ec); });
}

// Applies the rules that the parser's own limits don't cover, before the body read starts. A size
// or count equal to its limit passes.
std::optional<std::pair<int, std::string>> HttpConnection::header_problem() const {
    const auto& limits = shared_->limits();
    const auto& req = parser_->get();
    if (req.target().size() > limits.max_url_bytes)
        return std::pair{414, "The request's address is too long."};
    size_t fields = 0, lengths = 0;
    for (const auto& field : req) {
        ++fields;
        if (field.name_string().size() > limits.max_field_name_bytes ||
            field.value().size() > limits.max_field_value_bytes)
            return std::pair{431, "A request header field is too large."};
        if (field.name() == bhttp::field::content_length) ++lengths;
    }
    if (fields > limits.max_field_count)
        return std::pair{431, "The request has too many header fields."};
    // Two lengths, or a transfer coding that is not chunked, leave the body's end open to
    // interpretation: a proxy in front could read a different request than this server.
    if (lengths > 1) return std::pair{400, "The request is malformed."};
    if (req.count(bhttp::field::transfer_encoding) && !parser_->chunked())
        return std::pair{400, "The request is malformed."};
    // An upgraded connection carries WebSocket frames right after the header, so an upgrade that
    // announces a body is refused.
    if (websocket::is_upgrade(req) && !parser_->is_done())
        return std::pair{400, "The request is malformed."};
    return std::nullopt;
}

void HttpConnection::on_header(beast::error_code ec) {
    if (closed_) return;
    if (ec) {
        if (const auto refusal = refusal_for(ec))
            refuse(refusal->first, refusal->second);
        else
            close(); // the client left, went quiet, or the server is closing it
        return;
    }
    if (const auto problem = header_problem()) {
        refuse(problem->first, problem->second);
        return;
    }
    if (parser_->is_done()) {
        dispatch();
        return;
    }
    const auto expect = parser_->get()[bhttp::field::expect];
    if (!beast::iequals(expect, "100-continue")) {
        read_body();
        return;
    }
    // The client waits for a word before it sends the body.
    auto interim = std::make_shared<const std::string>("HTTP/1.1 100 Continue\r\n\r\n");
    stream_.expires_after(shared_->limits().write_timeout);
    // The lambda holds interim because the buffer only points at its bytes, which must last until
    // the write ends.
    net::async_write(stream_, net::buffer(*interim),
                     [self = shared_from_this(), interim](beast::error_code error, size_t) {
                         if (error)
                             self->close();
                         else
                             self->read_body();
                     });
}

void HttpConnection::read_body() {
    stream_.expires_after(shared_->limits().body_timeout);
    bhttp::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->on_body(ec); });
}

void HttpConnection::on_body(beast::error_code ec) {
    if (closed_) return;
    if (ec) {
        if (const auto refusal = refusal_for(ec))
            refuse(refusal->first, refusal->second);
        else
            close();
        return;
    }
    dispatch();
}

void HttpConnection::dispatch() {
    // From here until the write completes, evict must leave the connection alone, as an answer is
    // owed.
    busy_ = true;
    // The handler may take as long as it needs; write sets a deadline again.
    stream_.expires_never();
    request_ = parser_->release();
    parser_.reset();
    Request converted = convert(request_);
    converted.peer_ip = peer_ip_;
    converted.peer_port = peer_port_;
    converted.local_port = local_port_;
    // The answer may come from any thread, also after the server stopped (then it is dropped).
    shared_->handler()(
        std::move(converted),
        [self = shared_from_this()](Response response, std::function<void()> after_sent) mutable {
            // The shared state is copied first because self is moved into the posted lambda. That
            // move also means the reply callback may be called only once.
            auto shared = self->shared_;
            shared->post([self = std::move(self), response = std::move(response),
                          after_sent = std::move(after_sent)]() mutable {
                self->respond(std::move(response), std::move(after_sent));
            });
        });
}

void HttpConnection::respond(Response response, std::function<void()> after_sent) {
    if (closed_) {
        // The callback still runs though nothing is sent, so work that waits on it isn't lost.
        if (after_sent) after_sent();
        return;
    }
    const bool upgrade = websocket::is_upgrade(request_);
    if (upgrade && response.websocket_session) {
        open_websocket(response);
        return;
    }
    // A refused upgrade ends the connection: the client expected a socket, not more requests.
    write(std::move(response), request_.keep_alive() && !upgrade, std::move(after_sent));
}

void HttpConnection::open_websocket(Response& response) {
    // With the flag set, a later close() returns at once and doesn't touch the moved stream.
    closed_ = true; // the socket moves to the upgraded connection
    busy_ = false;
    auto socket = std::make_shared<WebSocketConnection>(std::move(stream_), shared_);
    shared_->admit(socket);
    socket->accept(std::move(request_), std::move(response.websocket_session));
}

void HttpConnection::write(Response response, bool keep_alive, std::function<void()> after_sent) {
    // async_write doesn't own the message, so the completion handler shares it to keep it alive.
    auto message = std::make_shared<bhttp::response<bhttp::string_body>>();
    message->version(11);
    message->result(static_cast<unsigned>(response.status));
    message->reason(support::http_reason_phrase(response.status));
    // insert keeps repeated names as separate fields, which several Set-Cookie headers need.
    for (const auto& [name, value] : response.headers)
        message->insert(name, value);
    message->body() = std::move(response.body);
    message->keep_alive(keep_alive);
    // Must follow the body, as it derives Content-Length from it.
    message->prepare_payload();
    stream_.expires_after(shared_->limits().write_timeout);
    bhttp::async_write(stream_, *message,
                       [self = shared_from_this(), message, keep_alive,
                        after_sent = std::move(after_sent)](beast::error_code ec, size_t) {
                           // Runs whether the write succeeded or failed, and even if the
                           // connection was closed meanwhile.
                           if (after_sent) after_sent();
                           if (self->closed_) return;
                           self->busy_ = false;
                           self->idle_since_ = Clock::now();
                           if (ec) {
                               self->close();
                           } else if (!keep_alive) {
                               self->linger_close();
                           } else {
                               self->read_header();
                           }
                       });
}

// Answers without the handler. It calls write and not respond, because request_ hasn't been taken
// from the parser at this point. Keep-alive is off since the rest of the refused request may still
// arrive and would be read as a new one.
void HttpConnection::refuse(int status, const std::string& detail) {
    busy_ = true;
    Response response;
    response.status = status;
    response.body = detail_body(detail);
    response.set_header("Content-Type", "application/json");
    response.set_header("X-Content-Type-Options", "nosniff");
    write(std::move(response), false, {});
}

// Ends the sending side first and keeps reading. Closing a TCP socket with unread input can send a
// reset, which may make the client lose the answer it hasn't read yet.
void HttpConnection::linger_close() {
    boost::system::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    // This deadline covers the whole drain, as drain_input doesn't renew it.
    stream_.expires_after(std::chrono::seconds(2));
    drain_.resize(16 * 1024);
    drain_input(0);
}

void HttpConnection::drain_input(size_t so_far) {
    // What the client still sends is read and dropped, for a short while and up to a bound.
    constexpr size_t DRAIN_LIMIT = 1024 * 1024;
    stream_.async_read_some(net::buffer(drain_),
                            [self = shared_from_this(), so_far](beast::error_code ec, size_t n) {
                                // The end of the client's stream arrives as an error too. Reads
                                // are at most 16 KiB, so 64 full ones reach exactly 1,048,576
                                // bytes and go on; the 65th passes the limit and closes.
                                if (ec || so_far + n > DRAIN_LIMIT)
                                    self->close();
                                else
                                    self->drain_input(so_far + n);
                            });
}

} // namespace backend::web::detail
