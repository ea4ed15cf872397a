#include "web/server.h"

#include "support/background.h"
#include "support/http_status.h"
#include "support/logging.h"
#include "support/subprocess.h"
#include "support/url.h"

#include <restinio/all.hpp>
#include <restinio/helpers/http_field_parsers/content-disposition.hpp>
#include <restinio/helpers/multipart_body.hpp>
#include <restinio/websocket/websocket.hpp>

#include <fcntl.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <set>
#include <stdexcept>

using namespace support;

namespace backend::web {
namespace {

Logger log_("backend.server");

// Counts the open connections and refuses new ones beyond the limit, so that a local process
// cannot exhaust the descriptors. The server's settings hold it by shared_ptr: connections
// that outlive the server (a response still being produced) still find it.
class ConnectionLimit {
  public:
    explicit ConnectionLimit(size_t max) : max_(max) {}

    void state_changed(const restinio::connection_state::notice_t& notice) noexcept {
        restinio::visit(Change{open_}, notice.cause());
    }
    restinio::ip_blocker::inspection_result_t
    inspect(const restinio::ip_blocker::incoming_info_t&) noexcept {
        return open_.load() >= max_ ? restinio::ip_blocker::deny() : restinio::ip_blocker::allow();
    }

  private:
    struct Change {
        std::atomic<size_t>& open;
        void operator()(const restinio::connection_state::accepted_t&) const noexcept {
            ++open;
            // Asio accepts without close-on-exec.
            support::mark_descriptors_close_on_exec();
        }
        void operator()(const restinio::connection_state::closed_t&) const noexcept { --open; }
        // A WebSocket leaves the HTTP connection without a close notice.
        void operator()(const restinio::connection_state::upgraded_to_websocket_t&) const noexcept {
            --open;
        }
    };
    const size_t max_;
    std::atomic<size_t> open_{0};
};

struct Traits : public restinio::default_single_thread_traits_t {
    using logger_t = restinio::null_logger_t;
    using connection_state_listener_t = ConnectionLimit;
    using ip_blocker_t = ConnectionLimit;
};
using server_t = restinio::http_server_t<Traits>;

// The parts of a multipart/form-data body; nothing when it is not one or cannot be read.
std::vector<FormPart> form_parts_of(const restinio::request_handle_t& req) {
    namespace mp = restinio::multipart_body;
    namespace hfp = restinio::http_field_parsers;
    std::vector<FormPart> parts;
    bool readable = true;
    const auto result = mp::enumerate_parts(
        *req,
        [&](mp::parsed_part_t part) {
            const auto disposition =
                part.fields.opt_value_of(restinio::http_field::content_disposition);
            if (!disposition) {
                readable = false;
                return mp::handling_result_t::terminate_enumeration;
            }
            const auto parsed = hfp::content_disposition_value_t::try_parse(*disposition);
            if (!parsed || parsed->value != "form-data") {
                readable = false;
                return mp::handling_result_t::terminate_enumeration;
            }
            const auto name = hfp::find_first(parsed->parameters, "name");
            if (!name) {
                readable = false;
                return mp::handling_result_t::terminate_enumeration;
            }
            FormPart out;
            out.name = std::string(name->data(), name->size());
            if (const auto filename = hfp::find_first(parsed->parameters, "filename"))
                out.filename = std::string(filename->data(), filename->size());
            if (const auto type = part.fields.opt_value_of(restinio::http_field::content_type))
                out.content_type = std::string(type->data(), type->size());
            out.body = std::string(part.body.data(), part.body.size());
            parts.push_back(std::move(out));
            return mp::handling_result_t::continue_enumeration;
        },
        "multipart", "form-data");
    if (!result || !readable) return {};
    return parts;
}

Request convert(const restinio::request_handle_t& req) {
    Request r;
    const auto& h = req->header();
    r.method = std::string(h.method().c_str());
    const std::string target(h.request_target());
    const auto q = target.find('?');
    const std::string raw_path = target.substr(0, q);
    r.path = percent_decode(raw_path, false);
    if (q != std::string::npos) {
        auto hash = target.find('#', q);
        r.raw_query =
            target.substr(q + 1, hash == std::string::npos ? std::string::npos : hash - q - 1);
        r.query = parse_query(r.raw_query);
    }
    h.for_each_field([&](const restinio::http_header_field_t& f) {
        r.headers.emplace_back(std::string(f.name()), std::string(f.value()));
    });
    r.body = req->body();
    if (media_type_of(r.header("Content-Type").value_or("")) == "multipart/form-data")
        r.form_parts = form_parts_of(req);
    try {
        r.peer_ip = req->remote_endpoint().address().to_string();
    } catch (...) {
        r.peer_ip = "unknown";
    }
    return r;
}

void write_response(const restinio::request_handle_t& req, Response resp,
                    std::function<void()> after_sent) {
    auto builder = req->create_response(restinio::http_status_line_t{
        restinio::http_status_code_t{static_cast<std::uint16_t>(resp.status)},
        support::http_reason_phrase(resp.status)});
    for (const auto& [name, value] : resp.headers)
        builder.append_header(name, value);
    builder.set_body(std::move(resp.body));
    if (after_sent) {
        builder.done(
            [after_sent = std::move(after_sent)](const asio::error_code&) { after_sent(); });
    } else {
        builder.done();
    }
}

namespace ws = restinio::websocket::basic;

// Incoming messages a socket keeps before its reader takes them, and the largest one; a peer
// that sends more is cut off (1008) or refused the message (1009).
constexpr size_t WS_QUEUE_LIMIT = 64;
constexpr size_t WS_MESSAGE_LIMIT = 256 * 1024;

// A WebSocket of the server. The RESTinio handle is touched on the event loop only; the
// session thread sends through posts to the loop and reads from a queue the loop fills.
class ServerSocket final : public support::TextSocket,
                           public std::enable_shared_from_this<ServerSocket> {
  public:
    explicit ServerSocket(const std::shared_ptr<asio::io_context>& io) : io_(io) {}

    void attach(ws::ws_handle_t handle) { handle_ = std::move(handle); } // on the loop
    // Once the loop has stopped, on its thread: the connection goes with it.
    void detach() { handle_.reset(); }

    void send_text(std::string text) override {
        if (is_closed()) return;
        const auto io = io_.lock();
        if (!io) return;
        asio::post(*io, [self = shared_from_this(), text = std::move(text)]() mutable {
            if (self->handle_)
                self->handle_->send_message(ws::final_frame, ws::opcode_t::text_frame,
                                            restinio::writable_item_t{std::move(text)});
        });
    }

    std::optional<std::string> receive() override {
        std::unique_lock lock(mutex_);
        arrived_.wait(lock, [&] { return !inbox_.empty() || closed_; });
        if (inbox_.empty()) return std::nullopt;
        std::string next = std::move(inbox_.front());
        inbox_.pop_front();
        return next;
    }

    void close(uint16_t code, std::string reason) override {
        mark_closed();
        const auto io = io_.lock();
        if (!io) return;
        asio::post(*io, [self = shared_from_this(), code, reason = std::move(reason)] {
            self->close_on_loop(code, reason);
        });
    }

    // The loop's side: a message from the peer.
    void on_message(const ws::message_t& m) {
        switch (m.opcode()) {
        case ws::opcode_t::text_frame:
        case ws::opcode_t::binary_frame:
        case ws::opcode_t::continuation_frame: {
            if (m.payload().size() > WS_MESSAGE_LIMIT || m.final_flag() != ws::final_frame ||
                m.opcode() != ws::opcode_t::text_frame) {
                // Only whole text messages of a sensible size; the connection stays usable.
                queue(""); // read as a malformed message: the reader answers with an error
                return;
            }
            queue(m.payload());
            return;
        }
        case ws::opcode_t::ping_frame:
            if (handle_)
                handle_->send_message(ws::final_frame, ws::opcode_t::pong_frame,
                                      restinio::writable_item_t{m.payload()});
            return;
        case ws::opcode_t::connection_close_frame:
            mark_closed();
            close_on_loop(1000, "");
            return;
        default:
            return;
        }
    }

    void close_on_loop(uint16_t code, const std::string& reason) {
        if (!handle_) return;
        std::string payload;
        payload += static_cast<char>(code >> 8);
        payload += static_cast<char>(code & 0xff);
        payload += reason;
        auto handle = std::move(handle_);
        handle->send_message(ws::final_frame, ws::opcode_t::connection_close_frame,
                             restinio::writable_item_t{std::move(payload)});
        handle->shutdown();
    }

    void mark_closed() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        arrived_.notify_all();
    }

  private:
    bool is_closed() {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    void queue(std::string text) {
        bool overflow = false;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            if (inbox_.size() >= WS_QUEUE_LIMIT)
                overflow = true;
            else
                inbox_.push_back(std::move(text));
        }
        if (overflow) {
            // Far more than the reader takes: a flood, not a conversation.
            mark_closed();
            close_on_loop(1008, "Too many messages.");
            return;
        }
        arrived_.notify_one();
    }

    // Weak: the loop's queue holds sockets (in posted sends), so a strong pointer back would
    // keep both alive for ever.
    std::weak_ptr<asio::io_context> io_;
    ws::ws_handle_t handle_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<std::string> inbox_;
    bool closed_ = false;
};

// Every open socket of a server, so that stopping it wakes their readers.
struct OpenSockets {
    std::mutex mutex;
    std::vector<std::weak_ptr<ServerSocket>> sockets;

    void add(const std::shared_ptr<ServerSocket>& socket) {
        std::lock_guard lock(mutex);
        std::erase_if(sockets, [](const auto& w) { return w.expired(); });
        sockets.push_back(socket);
    }
    void close_all() {
        std::lock_guard lock(mutex);
        for (auto& w : sockets)
            if (auto s = w.lock()) {
                s->mark_closed();
                s->detach();
            }
        sockets.clear();
    }
};

bool asks_for_websocket(const restinio::request_handle_t& req) {
    const auto& h = req->header();
    if (h.method() != restinio::http_method_get()) return false;
    const auto upgrade = h.opt_value_of(restinio::http_field::upgrade);
    return upgrade &&
           support::iequals(std::string(upgrade->data(), upgrade->size()), "websocket") &&
           h.has_field(restinio::http_field::sec_websocket_key);
}

// Opens the socket (on the loop) and starts the session on a thread of its own.
void open_websocket(const restinio::request_handle_t& req,
                    const std::shared_ptr<asio::io_context>& io,
                    const std::shared_ptr<OpenSockets>& open,
                    std::function<void(std::shared_ptr<support::TextSocket>)> session) {
    auto socket = std::make_shared<ServerSocket>(io);
    std::weak_ptr<ServerSocket> weak = socket;
    ws::ws_handle_t handle;
    try {
        handle = ws::upgrade<Traits>(*req, ws::activation_t::immediate,
                                     [weak](ws::ws_handle_t, ws::message_handle_t m) {
                                         if (auto s = weak.lock()) s->on_message(*m);
                                     });
    } catch (const std::exception& e) {
        log_.warning("WebSocket upgrade failed: {}", e.what());
        return;
    }
    socket->attach(std::move(handle));
    open->add(socket);
    std::thread([socket, session = std::move(session)] {
        support::set_thread_name("websocket");
        try {
            session(socket);
        } catch (const std::exception& e) {
            log_.error("WebSocket session failed: {}", e.what());
        }
        socket->close(1000, "");
    }).detach();
}

} // namespace

struct HttpServer::Impl {
    std::string host;
    uint16_t port;
    HttpLimits limits;
    RequestHandler handler;
    std::mutex mutex;
    asio::io_context* io = nullptr; // valid while run() is serving
    server_t* server = nullptr;
};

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

void HttpServer::run(const std::function<void(uint16_t)>& on_listening) {
    uint16_t bound = 0;
    auto handler = impl_->handler;
    const HttpLimits limits = impl_->limits;
    auto connections = std::make_shared<ConnectionLimit>(limits.max_connections);
    // Workers answer from their own threads. They hold the event loop alive through this
    // pointer and hand every response to it, so the server's objects are only ever touched
    // on the loop's thread, even when a worker finishes after the server has stopped.
    auto io = std::make_shared<asio::io_context>();
    auto open_sockets = std::make_shared<OpenSockets>();
    server_t server{
        restinio::external_io_context(*io),
        restinio::server_settings_t<Traits>{}
            .address(impl_->host)
            .port(impl_->port)
            .handle_request_timeout(std::chrono::hours(1))
            .read_next_http_message_timelimit(std::chrono::minutes(2))
            .incoming_http_msg_limits(restinio::incoming_http_msg_limits_t{}
                                          .max_url_size(limits.max_url_bytes)
                                          .max_field_name_size(limits.max_field_name_bytes)
                                          .max_field_value_size(limits.max_field_value_bytes)
                                          .max_field_count(limits.max_field_count)
                                          .max_body_size(limits.max_body_bytes))
            .connection_state_listener(connections)
            .ip_blocker(connections)
            .acceptor_post_bind_hook([&bound](asio::ip::tcp::acceptor& a) {
                ::fcntl(a.native_handle(), F_SETFD, FD_CLOEXEC);
                bound = a.local_endpoint().port();
            })
            .request_handler([handler, weak_io = std::weak_ptr<asio::io_context>(io),
                              open_sockets](restinio::request_handle_t req) {
                Request converted = convert(req);
                converted.websocket_upgrade = asks_for_websocket(req);
                // Only the responder holds the loop strongly: the loop's own objects must not,
                // or connections would keep the loop, and the loop the connections, alive.
                auto io = weak_io.lock();
                handler(std::move(converted),
                        [req, io, open_sockets](Response resp,
                                                std::function<void()> after_sent) mutable {
                            // Weak inside the loop's own queue, for the same reason.
                            asio::post(*io, [req = std::move(req), resp = std::move(resp),
                                             after_sent = std::move(after_sent),
                                             weak_io = std::weak_ptr<asio::io_context>(io),
                                             open_sockets]() mutable {
                                const auto loop = weak_io.lock();
                                if (resp.websocket_session && asks_for_websocket(req) && loop)
                                    open_websocket(req, loop, open_sockets,
                                                   std::move(resp.websocket_session));
                                else
                                    write_response(req, std::move(resp), std::move(after_sent));
                            });
                        });
                return restinio::request_accepted();
            })};

    server.open_sync(); // throws when the address cannot be bound
    {
        std::lock_guard lock(impl_->mutex);
        impl_->io = io.get();
        impl_->server = &server;
    }
    if (on_listening) on_listening(bound);
    if (!stop_requested_.load()) io->run();
    {
        std::lock_guard lock(impl_->mutex);
        impl_->io = nullptr;
        impl_->server = nullptr;
    }
    open_sockets->close_all(); // their sessions see the end
    try {
        server.close_sync();
    } catch (const std::exception& e) {
        log_.warning("closing the server failed: {}", e.what());
    }
}

void HttpServer::stop() {
    stop_requested_.store(true);
    std::lock_guard lock(impl_->mutex);
    if (impl_->io) impl_->io->stop();
}

ThreadedHttpServer::ThreadedHttpServer(RequestHandler handler, std::string host, uint16_t port,
                                       HttpLimits limits)
    : server_(host, port, std::move(handler), limits), host_(std::move(host)) {}

ThreadedHttpServer::~ThreadedHttpServer() {
    stop();
}

void ThreadedHttpServer::start() {
    std::promise<uint16_t> ready;
    auto fut = ready.get_future();
    thread_ = std::thread([this, &ready] {
        bool announced = false;
        try {
            server_.run([&](uint16_t port) {
                announced = true;
                ready.set_value(port);
            });
        } catch (...) {
            if (!announced)
                ready.set_exception(std::current_exception());
            else
                log_.exception("test server stopped with an error");
        }
    });
    port_ = fut.get();
}

void ThreadedHttpServer::stop() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
}

std::string ThreadedHttpServer::base_url() const {
    return "http://" + host_ + ":" + std::to_string(port_);
}

} // namespace backend::web
