#include "process.h"

#include "support/env.h"
#include "support/logging.h"
#include "support/text.h"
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

AppServer::AppServer(std::string host, std::optional<int> port)
    : host_(std::move(host)), port_(port ? *port : detail::default_port()) {}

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
    auto running = std::make_shared<Running>();
    running->app = backend::web::create_app(); // loads the configuration; errors propagate
    backend::web::App* app = running->app.get();
    running->server = std::make_unique<backend::web::HttpServer>(
        host_, static_cast<uint16_t>(port_),
        [app](backend::web::Request req, backend::web::Respond respond) {
            app->handle(std::move(req), std::move(respond));
        });
    running->finished_future = running->finished.get_future().share();
    // The thread keeps the objects alive even if stop() stops waiting for it.
    running->thread = std::thread([running] {
        support::set_thread_name("server");
        try {
            running->app->run_startup();
            try {
                running->server->run();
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

void AppServer::stop() {
    std::shared_ptr<Running> running;
    {
        std::lock_guard lock(mutex_);
        running.swap(running_);
    }
    if (!running) return;
    running->server->stop();
    if (running->finished_future.wait_for(std::chrono::seconds(5)) == std::future_status::ready) {
        running->thread.join();
    } else {
        log_.warning("server did not stop within 5 seconds; leaving it behind");
        running->thread.detach();
    }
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

bool AppServer::wait_until_ready(std::chrono::duration<double> timeout) const {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    while (std::chrono::steady_clock::now() < deadline) {
        if (is_healthy(std::chrono::duration<double>(0.5))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return false;
}

} // namespace launcher
