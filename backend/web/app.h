#pragma once
// The web application: routes, the start-up and shutdown steps, and the layers every request
// passes (host check, access gate, cross-origin policy, body media type, error mapping).
#include "support/background.h"
#include "web/http.h"

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace backend {
class Session;
}
namespace quillet_telemetry {
class Telemetry;
}

namespace backend::web {

// What a handler may use besides the request itself.
class RequestContext {
  public:
    RequestContext();
    ~RequestContext();
    RequestContext(const RequestContext&) = delete;
    RequestContext& operator=(const RequestContext&) = delete;

    // The request's database session, opened on first use. It never commits by itself:
    // a handler that writes commits; anything uncommitted is rolled back when the request ends.
    Session& db();
    // Runs after the response has been sent, after the tasks queued before it.
    void add_background_task(std::function<void()> task);
    std::vector<std::function<void()>> take_background_tasks();
    void close_session();

  private:
    std::unique_ptr<Session> session_;
    std::vector<std::function<void()>> tasks_;
};

using Handler = std::function<Response(Request&, RequestContext&)>;

enum class BodyKind { None, Json, Multipart };

struct RouteOptions {
    // Blocking handlers run on the worker pool; the others on the event loop.
    bool blocking = true;
    // The body the route takes. A state-changing request must declare it: application/json
    // for Json (also refused with 415 when it names no type), multipart/form-data for
    // Multipart; None routes refuse the types a cross-site form can send.
    BodyKind body = BodyKind::None;
    // The largest body the route takes; 0: MAX_UPLOAD_BODY_BYTES for Multipart routes,
    // MAX_BODY_BYTES for the others. Larger bodies are refused with 413.
    size_t max_body_bytes = 0;
};

// The pool that runs blocking handlers: requests beyond `max_queued` waiting for a thread are
// answered 503 at once instead of piling up.
struct WorkerLimits {
    size_t threads = 8;
    size_t max_queued = 64;
};

// Objects the start-up hook builds and handlers read (scheduler, telemetry client, …).
struct AppState {
    std::shared_ptr<void> scheduler;
    std::shared_ptr<quillet_telemetry::Telemetry> telemetry;
};

class App {
  public:
    App(std::string title, std::string version, WorkerLimits workers = {});
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    const std::string& title() const { return title_; }
    const std::string& version() const { return version_; }

    // Patterns are literal segments and "{name}" segments that match one non-empty segment.
    void route(const std::string& method, const std::string& pattern, Handler handler,
               RouteOptions options = {});
    // Every path under `prefix` (which ends with "/"); the rest is the path parameter "path".
    void prefix_route(const std::string& method, const std::string& prefix, Handler handler,
                      RouteOptions options = {});

    // A WebSocket at `path`: an upgrade request that passes the checks every request passes
    // (Host, the access PIN) and comes from no foreign origin opens the socket, and this makes
    // the session that serves it from the request and the socket.
    using WebSocketSession = std::function<std::shared_ptr<support::SocketSession>(
        const Request&, std::shared_ptr<support::TextSocket>)>;
    void websocket(const std::string& path, WebSocketSession session);
    // Closes (4401) every open socket whose session cookie no longer signs in: after a
    // logout or a PIN change ended the sessions. Any thread.
    void close_sockets_of_ended_sessions();

    // The largest body any route takes: what the server may read of a request before routing
    // it (larger announced bodies are refused before they are read).
    size_t largest_body_limit() const;

    // Runs when the App is destroyed: for subscriptions that point back at it.
    void on_destroy(std::function<void()> step);

    void add_startup_step(std::string name, std::function<void()> step);
    void add_shutdown_step(std::string name, std::function<void()> step);
    std::vector<std::string> startup_step_names() const;
    // Runs the steps in order; the first failure propagates.
    void run_startup();
    // Runs every step; a failing step is logged and the next one still runs.
    void run_shutdown();

    // Sees every exception no handler caught, before the 500 answer.
    void set_exception_hook(std::function<void(const Request&, std::exception_ptr)> hook);

    // The port the server is bound to (0 until it listens). The update runner waits for this
    // very port to be free.
    void set_listening_port(uint16_t port) { listening_port_.store(port); }
    uint16_t listening_port() const { return listening_port_.load(); }

    // The origins that get credentialed cross-origin answers: a fixed list, or one worked out
    // for every request that names an origin (the site URL can change while the app runs).
    void set_allowed_origins(std::vector<std::string> origins);
    void set_allowed_origins(std::function<std::vector<std::string>()> provider);
    std::vector<std::string> allowed_origins() const;

    // Answers the request; `respond` may be called on any thread, exactly once. The
    // second callback runs once the response has been written (background tasks).
    using Responder = std::function<void(Response, std::function<void()> after_sent)>;
    void handle(Request request, Responder respond);

    AppState& state() { return state_; }
    support::ThreadPool& workers() { return workers_; }

  private:
    struct Route {
        std::string method;
        std::vector<std::string> segments; // "{x}" marks a parameter
        std::string prefix;                // non-empty for prefix routes
        Handler handler;
        RouteOptions options;
    };
    const Route* match(Request& request, bool& path_matched) const;
    std::optional<Response> pre_route_checks(Request& request) const;
    bool origin_is_allowed(const Request& request, const std::string& origin) const;
    std::optional<Response> cross_site_refusal(const Request& request) const;
    Response run_handler(const Route& route, Request& request, RequestContext& ctx);
    void apply_cors(const Request& request, Response& response) const;

    std::string title_, version_;
    std::vector<Route> routes_;
    std::map<std::string, WebSocketSession> websockets_;
    struct OpenSocket {
        std::weak_ptr<support::TextSocket> socket;
        std::map<std::string, std::string> cookies;
    };
    std::mutex sockets_mutex_;
    std::vector<OpenSocket> open_sockets_;
    std::vector<std::pair<std::string, std::function<void()>>> startup_, shutdown_;
    std::vector<std::function<void()>> on_destroy_;
    std::function<void(const Request&, std::exception_ptr)> exception_hook_;
    std::vector<std::string> origins_;
    std::function<std::vector<std::string>()> origin_provider_;
    AppState state_;
    std::atomic<uint16_t> listening_port_{0};
    support::ThreadPool workers_;
};

// True for Host values a browser can only send to this server on purpose: loopback names
// (any port) and the host of the configured site URL.
bool host_is_allowed(const std::string& host_header, const std::string& site_url);

// The host part of a URL ("http://h:8000/x" -> "h"), lower-cased.
std::string url_host(const std::string& url);

} // namespace backend::web
