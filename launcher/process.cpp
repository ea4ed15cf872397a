#include "process.h"

#include "support/env.h"
#include "support/logging.h"
#include "support/text.h"
#include "web/app.h"
#include "web/main.h"
#include "web/probe.h"
#include "web/server.h"

#include <charconv>
#include <future>

namespace launcher {
namespace {
support::Logger log_("launcher.process");
} // namespace

int detail::default_port() {
    const std::string raw = support::env_get(PORT_ENV);
    if (raw.empty()) return 8000;
    // Like int(): surrounding whitespace and a sign are fine; anything else is not a number.
    std::string s = raw;
    const auto b = s.find_first_not_of(" \t\n\r\f\v");
    const auto e = s.find_last_not_of(" \t\n\r\f\v");
    s = b == std::string::npos ? "" : s.substr(b, e - b + 1);
    if (!s.empty() && s[0] == '+') s.erase(0, 1);
    long long value = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (!s.empty() && ec == std::errc() && ptr == s.data() + s.size())
        return static_cast<int>(value);
    log_.warning("{}={} is not an integer; falling back to 8000", PORT_ENV, support::quote(raw));
    return 8000;
}

struct AppServer::Running {
    std::unique_ptr<backend::web::App> app;
    std::unique_ptr<backend::web::HttpServer> server;
    std::thread thread;
    std::promise<void> finished;
    std::shared_future<void> finished_future;
};

AppServer::AppServer(std::string host, std::optional<int> port, AppFactory make_app)
    : host_(std::move(host)), port_(port ? *port : detail::default_port()),
      make_app_(make_app ? std::move(make_app) : AppFactory(backend::web::create_app)) {}

AppServer::~AppServer() {
    stop();
}

bool AppServer::started() const {
    std::lock_guard lock(mutex_);
    return running_ != nullptr;
}

std::string AppServer::url() const {
    return "http://" + host_ + ":" + std::to_string(port_);
}

void AppServer::start() {
    std::lock_guard lock(mutex_);
    if (running_) return;
    // A port outside the range would be cut to 16 bits and bind somewhere else than url().
    if (port_ < 1 || port_ > 65535)
        throw std::runtime_error("Port " + std::to_string(port_) +
                                 " is out of range: use a port from 1 to 65535 (" + PORT_ENV + ")");
    auto running = std::make_shared<Running>();
    running->app = make_app_(); // loads the configuration; errors propagate
    backend::web::App* app = running->app.get();
    backend::web::HttpLimits limits;
    limits.max_body_bytes = app->largest_body_limit();
    running->server = std::make_unique<backend::web::HttpServer>(
        host_, static_cast<uint16_t>(port_),
        [app](backend::web::Request req, backend::web::Respond respond) {
            app->handle(std::move(req), std::move(respond));
        },
        limits);
    // Bound before the start-up steps run, so that a second copy of the program fails here
    // instead of migrating the database and scheduling briefings beside the first one.
    // Connections wait in the kernel's queue until the steps are done.
    running->app->set_listening_port(running->server->listen());
    running->finished_future = running->finished.get_future().share();
    // The thread keeps the objects alive even if stop() stops waiting for it.
    running->thread = std::thread([running, host = host_] {
        support::set_thread_name("server");
        try {
            running->app->run_startup();
            try {
                // Logged once this process holds the port: whoever waits for the server knows
                // that what answers there is this server.
                running->server->run(
                    [&host](uint16_t port) { log_.info("listening on http://{}:{}", host, port); });
            } catch (const std::exception& e) {
                log_.error("server stopped: {}", e.what());
            }
            running->app->run_shutdown();
        } catch (const std::exception& e) {
            log_.error("server start-up failed: {}", e.what());
        }
        running->finished.set_value();
    });
    running_ = running;
    log_.info("server started at {}", url());
}

void AppServer::stop(std::chrono::milliseconds grace) {
    std::shared_ptr<Running> running;
    {
        std::lock_guard lock(mutex_);
        running.swap(running_);
    }
    if (!running) return;
    const auto deadline = std::chrono::steady_clock::now() + grace;
    running->server->stop();
    // Requests that have not reached a handler yet are dropped, not run after the server stopped.
    running->app->workers().stop();
    const bool server_ended =
        running->finished_future.wait_until(deadline) == std::future_status::ready;
    const bool handlers_ended = running->app->workers().stop_and_wait(deadline);
    if (server_ended)
        running->thread.join();
    else
        running->thread.detach(); // it holds its own reference to the objects
    if (server_ended && handlers_ended) return;
    log_.warning("server did not stop within {} ms; leaving it behind", grace.count());
    left_work_behind_ = true;
    // Handlers still run on the app's threads: the app must outlive them, so it is never freed
    // (kept reachable from a static that has no destructor).
    static std::mutex abandoned_mutex;
    static auto* abandoned = new std::vector<std::shared_ptr<Running>>();
    std::lock_guard lock(abandoned_mutex);
    abandoned->push_back(std::move(running));
}

bool AppServer::is_healthy(std::chrono::duration<double> timeout) const {
    try {
        return backend::web::probe_status(
                   host_, static_cast<uint16_t>(port_), "/health",
                   std::chrono::duration_cast<std::chrono::milliseconds>(timeout)) == 200;
    } catch (...) {
        return false;
    }
}

bool AppServer::wait_until_ready(std::chrono::duration<double> timeout,
                                 const std::atomic<bool>* cancelled) const {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    while (std::chrono::steady_clock::now() < deadline && !(cancelled && cancelled->load())) {
        if (is_healthy(std::chrono::duration<double>(0.5))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return false;
}

} // namespace launcher
