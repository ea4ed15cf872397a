#include "web/server.h"

#include "support/http_status.h"
#include "support/logging.h"

#include <restinio/all.hpp>
#include <restinio/helpers/http_field_parsers/content-disposition.hpp>
#include <restinio/helpers/multipart_body.hpp>

#include <atomic>
#include <condition_variable>
#include <future>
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
        void operator()(const restinio::connection_state::accepted_t&) const noexcept { ++open; }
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
            .acceptor_post_bind_hook(
                [&bound](asio::ip::tcp::acceptor& a) { bound = a.local_endpoint().port(); })
            .request_handler([handler, weak_io = std::weak_ptr<asio::io_context>(io)](
                                 restinio::request_handle_t req) {
                Request converted = convert(req);
                // Only the responder holds the loop strongly: the loop's own objects must not,
                // or connections would keep the loop, and the loop the connections, alive.
                auto io = weak_io.lock();
                handler(std::move(converted),
                        [req, io](Response resp, std::function<void()> after_sent) mutable {
                            asio::post(*io, [req = std::move(req), resp = std::move(resp),
                                             after_sent = std::move(after_sent)]() mutable {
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
