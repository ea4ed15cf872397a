#pragma once
// The embedded HTTP server: an event loop on the calling thread that turns each request into
// our Request type and hands it to a handler, which may answer from any thread.
#include "web/http.h"

#include <atomic>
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

// What clients may make the server hold: requests whose line or headers exceed these sizes,
// or whose body exceeds the largest upload, are refused, and so are connections beyond the
// count (they are closed at once).
struct HttpLimits {
    size_t max_url_bytes = 8 * 1024;
    size_t max_field_name_bytes = 256;
    size_t max_field_value_bytes = 16 * 1024;
    size_t max_field_count = 100;
    size_t max_body_bytes = MAX_UPLOAD_BODY_BYTES;
    size_t max_connections = 32;
};

class HttpServer {
  public:
    HttpServer(std::string host, uint16_t port, RequestHandler handler, HttpLimits limits = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds (port 0 picks a free one) and serves on the calling thread until stop().
    // `on_listening` runs once the socket is bound, with the actual port.
    // Throws when the address cannot be bound.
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
