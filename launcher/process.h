#pragma once
// The embedded server's lifecycle object: the web application served on a background thread
// with its own event loop, so that the main thread stays free for the tray.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace launcher {

inline constexpr const char* PORT_ENV = "NIMBAL_EMAIL_PORT";

// Internal pieces of the launcher, exposed for its tests.
namespace detail {

// NIMBAL_EMAIL_PORT when it is a decimal integer, else 8000 (with a warning for bad values).
int default_port();

} // namespace detail

class AppServer {
  public:
    explicit AppServer(std::string host = "127.0.0.1", std::optional<int> port = std::nullopt);
    ~AppServer();
    AppServer(const AppServer&) = delete;
    AppServer& operator=(const AppServer&) = delete;

    // Loads the web application (configuration errors propagate) and starts serving on a
    // background thread. Idempotent.
    void start();
    // Asks the server to exit and waits up to 5 seconds for it. Idempotent; any thread.
    void stop();
    bool
    is_healthy(std::chrono::duration<double> timeout = std::chrono::duration<double>(1.5)) const;
    bool wait_until_ready(
        std::chrono::duration<double> timeout = std::chrono::duration<double>(15.0)) const;

    std::string url() const;
    const std::string& host() const { return host_; }
    int port() const { return port_; }
    bool started() const;

  private:
    struct Running;
    std::string host_;
    int port_;
    std::shared_ptr<Running> running_; // server handle + thread handle; null until start
    mutable std::mutex mutex_;
};

} // namespace launcher
