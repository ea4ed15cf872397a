#include "web/server.h"

#include "support/logging.h"
#include "web/server_connections.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fcntl.h>

#include <algorithm>
#include <future>
#include <system_error>

namespace backend::web {

using namespace detail;

namespace {

support::Logger log_("backend.server");

// The idle connection that has waited longest, among those `matches` accepts.
template <class Items, class Matches> auto longest_waiting(Items& items, Matches matches) {
    std::shared_ptr<typename Items::value_type::element_type> oldest;
    for (const auto& weak : items) {
        auto item = weak.lock();
        if (!item || !matches(*item)) continue;
        if (!oldest || item->idle_since() < oldest->idle_since()) oldest = item;
    }
    return oldest;
}

} // namespace

// ---- ServerShared ----

ServerShared::ServerShared(std::shared_ptr<net::io_context> io, HttpLimits limits,
                           RequestHandler handler)
    : io_(std::move(io)), limits_(limits), handler_(std::move(handler)) {}

bool ServerShared::post(std::function<void()> work) {
    std::lock_guard lock(post_mutex_);
    if (stopped_) return false;
    net::post(*io_, std::move(work));
    return true;
}

void ServerShared::mark_stopped() {
    std::lock_guard lock(post_mutex_);
    stopped_ = true;
}

bool ServerShared::admit(const std::shared_ptr<HttpConnection>& connection) {
    std::erase_if(connections_, [](const auto& weak) {
        const auto c = weak.lock();
        return !c || c->closed();
    });
    size_t from_peer = 0;
    for (const auto& weak : connections_)
        if (const auto c = weak.lock(); c && c->peer() == connection->peer()) ++from_peer;
    std::shared_ptr<HttpConnection> victim;
    bool full = false;
    if (from_peer >= limits_.max_connections_per_peer) {
        full = true;
        victim = longest_waiting(connections_, [&](const HttpConnection& c) {
            return !c.busy() && c.peer() == connection->peer();
        });
    } else if (connections_.size() >= limits_.max_connections) {
        full = true;
        victim = longest_waiting(connections_, [](const HttpConnection& c) { return !c.busy(); });
    }
    if (full && !(victim && victim->evict())) return false;
    connections_.push_back(connection);
    return true;
}

void ServerShared::admit(const std::shared_ptr<WebSocketConnection>& socket) {
    std::erase_if(sockets_, [](const auto& weak) {
        const auto s = weak.lock();
        return !s || s->ended();
    });
    if (sockets_.size() >= limits_.max_websockets) {
        std::shared_ptr<WebSocketConnection> quietest;
        for (const auto& weak : sockets_)
            if (auto s = weak.lock();
                s && (!quietest || s->last_active() < quietest->last_active()))
                quietest = s;
        if (quietest) {
            log_.warning("too many open sockets; closing the one quiet the longest");
            quietest->evict();
        }
    }
    sockets_.push_back(socket);
}

void ServerShared::close_all() {
    for (const auto& weak : connections_)
        if (auto c = weak.lock()) c->close();
    for (const auto& weak : sockets_)
        if (auto s = weak.lock()) s->evict();
    connections_.clear();
    sockets_.clear();
}

// ---- HttpServer ----

struct HttpServer::Impl {
    std::string host;
    uint16_t port;
    HttpLimits limits;
    RequestHandler handler;
    std::shared_ptr<net::io_context> io = std::make_shared<net::io_context>(1);
    std::optional<tcp::acceptor> acceptor;
    std::shared_ptr<ServerShared> shared;
    std::optional<net::steady_timer> retry_timer;
    uint16_t bound = 0;
    std::mutex mutex; // guards `running` against stop() from other threads
    bool running = false;

    void accept_next();
    void accept_later();
};

namespace {

tcp::endpoint endpoint_for(net::io_context& io, const std::string& host, uint16_t port) {
    boost::system::error_code ec;
    const auto address = net::ip::make_address(host, ec);
    if (!ec) return {address, port};
    tcp::resolver resolver(io);
    const auto results = resolver.resolve(host, std::to_string(port), ec);
    if (ec || results.empty())
        throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                "cannot resolve " + host);
    return *results.begin();
}

void set_close_on_exec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

} // namespace

void HttpServer::Impl::accept_next() {
    acceptor->async_accept([this](boost::system::error_code ec, tcp::socket socket) {
        if (!acceptor->is_open()) return;
        if (ec) {
            // Out of descriptors: trying again at once would spin; wait for some to close.
            if (ec == boost::system::errc::too_many_files_open ||
                ec == boost::system::errc::too_many_files_open_in_system) {
                log_.warning("cannot accept a connection: {}", ec.message());
                accept_later();
                return;
            }
            accept_next();
            return;
        }
        // Asio accepts without close-on-exec; a child started from now on must not get it.
        set_close_on_exec(socket.native_handle());
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto connection = std::make_shared<HttpConnection>(std::move(socket), shared);
        if (shared->admit(connection))
            connection->start();
        else
            connection->close(); // every connection has a request in progress
        accept_next();
    });
}

void HttpServer::Impl::accept_later() {
    retry_timer.emplace(*io, std::chrono::milliseconds(100));
    retry_timer->async_wait([this](boost::system::error_code ec) {
        if (!ec && acceptor->is_open()) accept_next();
    });
}

HttpServer::HttpServer(std::string host, uint16_t port, RequestHandler handler, HttpLimits limits)
    : impl_(std::make_unique<Impl>()) {
    impl_->host = std::move(host);
    impl_->port = port;
    impl_->limits = limits;
    impl_->handler = std::move(handler);
}

HttpServer::~HttpServer() {
    stop();
}

uint16_t HttpServer::listen() {
    if (impl_->acceptor) return impl_->bound;
    const tcp::endpoint endpoint = endpoint_for(*impl_->io, impl_->host, impl_->port);
    tcp::acceptor acceptor(*impl_->io);
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) set_close_on_exec(acceptor.native_handle());
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec)
        throw std::system_error(std::error_code(ec.value(), std::generic_category()),
                                "cannot listen on " + impl_->host + ":" +
                                    std::to_string(impl_->port));
    impl_->bound = acceptor.local_endpoint().port();
    impl_->acceptor.emplace(std::move(acceptor));
    return impl_->bound;
}

void HttpServer::run(const std::function<void(uint16_t)>& on_listening) {
    const uint16_t bound = listen();
    auto io = impl_->io;
    impl_->shared = std::make_shared<ServerShared>(io, impl_->limits, impl_->handler);
    {
        std::lock_guard lock(impl_->mutex);
        impl_->running = true;
    }
    if (on_listening) on_listening(bound);
    if (!stop_requested_.load()) {
        impl_->accept_next();
        io->run();
    }
    {
        std::lock_guard lock(impl_->mutex);
        impl_->running = false;
    }
    // Answers that workers finish from now on are dropped; every socket closes, and what it
    // had under way completes (cancelled) so that nothing it holds stays behind in the loop.
    auto shared = std::move(impl_->shared);
    shared->mark_stopped();
    boost::system::error_code ignored;
    impl_->acceptor->close(ignored);
    if (impl_->retry_timer) impl_->retry_timer->cancel();
    shared->close_all();
    io->restart();
    io->poll();
}

void HttpServer::stop() {
    stop_requested_.store(true);
    std::lock_guard lock(impl_->mutex);
    if (impl_->running) impl_->io->stop();
}

// ---- ThreadedHttpServer ----

ThreadedHttpServer::ThreadedHttpServer(RequestHandler handler, std::string host, uint16_t port,
                                       HttpLimits limits)
    : server_(host, port, std::move(handler), limits), host_(std::move(host)) {}

ThreadedHttpServer::~ThreadedHttpServer() {
    stop();
}

void ThreadedHttpServer::start() {
    port_ = server_.listen(); // throws here, on the caller's thread
    thread_ = std::thread([this] {
        try {
            server_.run();
        } catch (...) {
            log_.exception("test server stopped with an error");
        }
    });
}

void ThreadedHttpServer::stop() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
}

std::string ThreadedHttpServer::base_url() const {
    return "http://" + host_ + ":" + std::to_string(port_);
}

} // namespace backend::web
