#pragma once
// The server's connections, for server.cpp and the two connection files only: an HTTP
// connection reads one request at a time within the limits, hands it to the handler and
// writes the answer; an upgraded one carries WebSocket messages for a session. Everything
// here runs on the server's one event loop thread, except where a comment says otherwise.
#include "web/server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace backend::web::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

class HttpConnection;
class WebSocketConnection;

// What the connections of one run of the server share. Connections hold it; it holds the
// event loop, so the loop outlives every socket.
class ServerShared {
  public:
    ServerShared(std::shared_ptr<net::io_context> io, HttpLimits limits, RequestHandler handler);

    net::io_context& io() { return *io_; }
    const HttpLimits& limits() const { return limits_; }
    const RequestHandler& handler() const { return handler_; }

    // Runs `work` on the loop; once the server has stopped it is dropped instead (on the
    // calling thread). Any thread.
    bool post(std::function<void()> work);
    // Later posts are dropped. Any thread.
    void mark_stopped();

    // Takes a new connection into the table, closing the longest-waiting idle one when the
    // table or the peer's share is full; false when every connection is busy (the newcomer
    // is then refused).
    bool admit(const std::shared_ptr<HttpConnection>& connection);
    // The same for upgraded sockets, within their own limit.
    void admit(const std::shared_ptr<WebSocketConnection>& socket);
    // Closes every connection (the server is stopping).
    void close_all();

  private:
    std::shared_ptr<net::io_context> io_;
    const HttpLimits limits_;
    const RequestHandler handler_;
    std::mutex post_mutex_;
    bool stopped_ = false;
    std::vector<std::weak_ptr<HttpConnection>> connections_;
    std::vector<std::weak_ptr<WebSocketConnection>> sockets_;
};

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
  public:
    HttpConnection(tcp::socket socket, std::shared_ptr<ServerShared> shared);
    void start();
    // Closes the connection unless a request is in progress; true when it closed.
    bool evict();
    void close();

    bool busy() const { return busy_; }
    bool closed() const { return closed_; }
    Clock::time_point idle_since() const { return idle_since_; }
    const std::string& peer() const { return peer_ip_; }

  private:
    void read_header();
    void on_header(beast::error_code ec);
    void read_body();
    void on_body(beast::error_code ec);
    // The request is whole: off to the handler.
    void dispatch();
    void respond(Response response, std::function<void()> after_sent);
    void open_websocket(Response& response);
    void write(Response response, bool keep_alive, std::function<void()> after_sent);
    // An answer the server gives by itself to a request it will not read further; the
    // connection closes after it.
    void refuse(int status, const std::string& detail);
    // Stops sending, then reads and drops what the client still sends for a moment, so that
    // closing with unread bytes does not reset the connection before the client read the answer.
    void linger_close();
    void drain_input(size_t so_far);
    std::optional<std::pair<int, std::string>> header_problem() const;

    std::shared_ptr<ServerShared> shared_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    bhttp::request<bhttp::string_body> request_;
    std::string drain_;
    std::string peer_ip_;
    uint16_t peer_port_ = 0;
    uint16_t local_port_ = 0;
    bool busy_ = false;
    bool closed_ = false;
    Clock::time_point idle_since_ = Clock::now();
};

class WebSocketConnection : public support::TextSocket,
                            public std::enable_shared_from_this<WebSocketConnection> {
  public:
    using SessionFactory = std::function<std::shared_ptr<support::SocketSession>(
        std::shared_ptr<support::TextSocket>)>;

    WebSocketConnection(beast::tcp_stream stream, std::shared_ptr<ServerShared> shared);
    // Answers the upgrade request, then serves the session the factory makes.
    void accept(bhttp::request<bhttp::string_body> request, SessionFactory make_session);
    // Closes at once (the socket table is full, or the server stops).
    void evict();

    Clock::time_point last_active() const { return last_active_; }
    bool ended() const { return ended_; }

    // Any thread.
    void send_text(std::string text) override;
    void close(uint16_t code, std::string reason = {}) override;

  private:
    void read();
    void on_read(beast::error_code ec, size_t bytes);
    void queue(std::string text);
    void write_next();
    void start_close(uint16_t code, std::string reason);
    void end();

    std::shared_ptr<ServerShared> shared_;
    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer in_;
    std::shared_ptr<support::SocketSession> session_;
    std::deque<std::string> out_;
    std::string sending_; // the message being written
    size_t out_bytes_ = 0;
    bool writing_ = false;
    std::optional<std::pair<uint16_t, std::string>> pending_close_;
    bool closing_ = false;
    bool ended_ = false;
    Clock::time_point last_active_ = Clock::now();
};

} // namespace backend::web::detail
