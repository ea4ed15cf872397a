#pragma once
// The embedded HTTP server: an event loop on the calling thread that turns each request into
// our Request type and hands it to a handler, which may answer from any thread.
#include "web/http.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace backend::web {

// Answers a request: the response, and a callback for once it has been written.
using Respond = std::function<void(Response, std::function<void()> after_sent)>;
using RequestHandler = std::function<void(Request, Respond)>;

// What clients may make the server hold. Requests whose line, headers or body exceed these
// sizes are answered with an error and the connection is closed. The connection table keeps
// room for newcomers: when it is full (or a peer holds its share), the connection that has
// waited longest without a request in progress is closed to make room, so that idle or slow
// sockets never lock the dashboard out.
struct HttpLimits {
    size_t max_url_bytes = 8 * 1024;
    size_t max_field_name_bytes = 256;
    size_t max_field_value_bytes = 16 * 1024;
    size_t max_field_count = 100;
    size_t max_header_bytes = 64 * 1024; // the request line and every field together
    size_t max_body_bytes = MAX_UPLOAD_BODY_BYTES;
    size_t max_connections = 512;
    size_t max_connections_per_peer = 256;
    // Upgraded sockets count apart from the HTTP connections.
    size_t max_websockets = 16;
    // The largest WebSocket message, frames of a fragmented message together. A larger one
    // closes the socket (1009) as soon as its frame header says so.
    size_t max_websocket_message_bytes = 256 * 1024;
    // What a socket's peer may leave unread before the socket is closed (1008).
    size_t max_websocket_backlog_bytes = 8 * 1024 * 1024;
    // From the end of one request (or the accept) to the end of the next request's headers:
    // idle keep-alive connections and slow senders are closed after this.
    std::chrono::milliseconds header_timeout{10'000};
    std::chrono::milliseconds body_timeout{60'000};
    std::chrono::milliseconds write_timeout{30'000};
    // A socket whose peer sends nothing (not even the answer to a ping) for this long is
    // closed; a ping goes out at half of it.
    std::chrono::milliseconds websocket_idle_timeout{60'000};
};

class HttpServer {
  public:
    HttpServer(std::string host, uint16_t port, RequestHandler handler, HttpLimits limits = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and listens (port 0 picks a free one) and returns the bound port; connections
    // wait in the kernel's queue until run() serves them. Throws std::system_error when the
    // address cannot be bound (std::errc::address_in_use when another program holds it).
    // Idempotent.
    uint16_t listen();
    // Serves on the calling thread until stop(), after listen() if that has not been called.
    // `on_listening` runs once the socket is bound, with the actual port.
    void run(const std::function<void(uint16_t)>& on_listening = {});
    // Asks the loop to close the listener and return from run(). Any thread; idempotent.
    void stop();
    bool stop_requested() const { return stop_requested_.load(); }

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::atomic<bool> stop_requested_{false};
};

// A server on a thread of its own, for in-process fakes and tests: start() returns once the
// port is bound.
class ThreadedHttpServer {
  public:
    explicit ThreadedHttpServer(RequestHandler handler, std::string host = "127.0.0.1",
                                uint16_t port = 0, HttpLimits limits = {});
    ~ThreadedHttpServer();
    void start();
    void stop();
    uint16_t port() const { return port_; }
    std::string base_url() const;

  private:
    HttpServer server_;
    std::string host_;
    std::thread thread_;
    uint16_t port_ = 0;
};

} // namespace backend::web
