#pragma once
// The embedded server's lifecycle object: the web application served on a background thread
// with its own event loop, so that the main thread stays free for the tray.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace backend::web {
class App;
}

namespace launcher {

inline constexpr const char* PORT_ENV = "NIMBAL_EMAIL_PORT";

// Internal pieces of the launcher, exposed for its tests.
namespace detail {

// NIMBAL_EMAIL_PORT when it is a decimal integer, else 8000 (with a warning for bad values).
int default_port();

} // namespace detail

// How long stop() waits for the server and its running handlers.
inline constexpr std::chrono::milliseconds STOP_GRACE{5000};

class AppServer {
  public:
    // Builds the web application when the server starts (the product's by default).
    using AppFactory = std::function<std::unique_ptr<backend::web::App>()>;

    explicit AppServer(std::string host = "127.0.0.1", std::optional<int> port = std::nullopt,
                       AppFactory make_app = {});
    ~AppServer();
    AppServer(const AppServer&) = delete;
    AppServer& operator=(const AppServer&) = delete;

    // Loads the web application (configuration errors propagate), binds the port and starts
    // serving on a background thread. Idempotent. A port outside 1-65535 fails here with a
    // clear message; a port that cannot be bound throws std::system_error
    // (std::errc::address_in_use when another program holds it).
    void start();
    // Asks the server to exit, drops the handlers that have not started and waits up to
    // `grace` for the server and the running ones. Idempotent; any thread.
    void stop(std::chrono::milliseconds grace = STOP_GRACE);
    // True once a stop had to leave a handler or the server thread running. Their objects
    // stay alive; the process must then end without running static destructors under them.
    bool left_work_behind() const { return left_work_behind_.load(); }
    bool
    is_healthy(std::chrono::duration<double> timeout = std::chrono::duration<double>(1.5)) const;
    // Polls the health endpoint; gives up early once `*cancelled` becomes true.
    bool
    wait_until_ready(std::chrono::duration<double> timeout = std::chrono::duration<double>(15.0),
                     const std::atomic<bool>* cancelled = nullptr) const;

    std::string url() const;
    const std::string& host() const { return host_; }
    int port() const { return port_; }
    bool started() const;

  private:
    struct Running;
    std::string host_;
    int port_;
    AppFactory make_app_;
    std::shared_ptr<Running> running_; // server handle + thread handle; null until start
    std::atomic<bool> left_work_behind_{false};
    mutable std::mutex mutex_;
};

} // namespace launcher
