// The only translation unit that knows the server library: it turns RESTinio requests into
// HttpRequest, answers them through the Service on the event-loop thread (one thread is
// plenty: handling is in-memory), delays answers with timers and cuts connections short on demand.
#include "sandbox/gmail_emulator.h"
#include "sandbox/service.h"
#include "support/http_status.h"

#include <restinio/all.hpp>

#include <future>
#include <thread>

namespace sandbox {
namespace {

struct Traits : public restinio::default_single_thread_traits_t {
    using logger_t = restinio::null_logger_t;
};
using server_t = restinio::http_server_t<Traits>;

constexpr uint64_t MAX_BODY_BYTES = 64ull * 1024 * 1024;
constexpr std::size_t TRUNCATED_BODY_BYTES = 64; // promised by a dropped answer, never sent

HttpRequest convert(const restinio::request_handle_t& req) {
    HttpRequest r;
    const auto& h = req->header();
    r.method = std::string(h.method().c_str());
    const std::string target(h.request_target());
    const size_t q = target.find('?');
    r.path = percent_decode(target.substr(0, q), false);
    if (q != std::string::npos) {
        const size_t hash = target.find('#', q);
        r.raw_query =
            target.substr(q + 1, hash == std::string::npos ? std::string::npos : hash - q - 1);
        r.query = parse_query(r.raw_query);
    }
    h.for_each_field([&](const restinio::http_header_field_t& f) {
        r.headers.emplace_back(std::string(f.name()), std::string(f.value()));
    });
    r.body = req->body();
    return r;
}

void send(const restinio::request_handle_t& req, HttpReply reply) {
    if (reply.close_connection) {
        // Ends the connection in the middle of the answer, as a crashed backend would: the
        // headers promise a body that never comes. (A connection closed before the first byte
        // is retried once by libcurl on its own, so the caller might never see that failure.)
        req->create_response<restinio::user_controlled_output_t>()
            .connection_close()
            .set_content_length(TRUNCATED_BODY_BYTES)
            .done();
        return;
    }
    auto builder = req->create_response(restinio::http_status_line_t{
        restinio::http_status_code_t{static_cast<std::uint16_t>(reply.status)},
        support::http_reason_phrase(reply.status)});
    for (const auto& [name, value] : reply.headers)
        builder.append_header(name, value);
    builder.set_body(std::move(reply.body));
    builder.done();
}

} // namespace

struct GmailEmulator::Server {
    std::thread thread;
    std::mutex mutex;
    asio::io_context* io = nullptr;
    uint16_t port = 0;
    bool stopping = false;
};

GmailEmulator::GmailEmulator(EmulatorOptions options)
    : options_(std::move(options)),
      service_(
          std::make_unique<Service>(options_.email, options_.display_name, options_.labels_yaml)),
      server_(std::make_unique<Server>()) {}

GmailEmulator::~GmailEmulator() {
    stop();
}

void GmailEmulator::start() {
    if (server_->thread.joinable()) return;
    std::promise<uint16_t> ready;
    auto bound = ready.get_future();
    Service* service = service_.get();
    Server* state = server_.get();
    const std::string host = options_.host;
    const uint16_t port = options_.port;
    server_->stopping = false;
    server_->thread = std::thread([service, state, host, port, &ready] {
        uint16_t actual = 0;
        bool announced = false;
        try {
            server_t server{
                restinio::own_io_context(),
                restinio::server_settings_t<Traits>{}
                    .address(host)
                    .port(port)
                    .handle_request_timeout(std::chrono::minutes(10))
                    .read_next_http_message_timelimit(std::chrono::minutes(5))
                    .incoming_http_msg_limits(
                        restinio::incoming_http_msg_limits_t{}.max_body_size(MAX_BODY_BYTES))
                    .acceptor_post_bind_hook([&actual](asio::ip::tcp::acceptor& a) {
                        actual = a.local_endpoint().port();
                    })
                    .request_handler([service, state](restinio::request_handle_t req) {
                        HttpReply reply = service->handle(convert(req));
                        if (reply.delay_ms <= 0) {
                            send(req, std::move(reply));
                        } else {
                            auto timer = std::make_shared<asio::steady_timer>(*state->io);
                            timer->expires_after(std::chrono::milliseconds(reply.delay_ms));
                            timer->async_wait([timer, req, reply = std::move(reply)](
                                                  const asio::error_code&) mutable {
                                send(req, std::move(reply));
                            });
                        }
                        return restinio::request_accepted();
                    })};
            server.open_sync();
            {
                std::lock_guard lock(state->mutex);
                state->io = &server.io_context();
                state->port = actual;
            }
            announced = true;
            ready.set_value(actual);
            bool stop_now;
            {
                std::lock_guard lock(state->mutex);
                stop_now = state->stopping;
            }
            if (!stop_now) server.io_context().run();
            {
                std::lock_guard lock(state->mutex);
                state->io = nullptr;
            }
            server.close_sync();
        } catch (...) {
            if (!announced) ready.set_exception(std::current_exception());
        }
    });
    try {
        bound.get();
    } catch (...) {
        server_->thread.join();
        throw;
    }
    std::lock_guard lock(service_->mutex);
    service_->base_url = "http://" + options_.host + ":" + std::to_string(server_->port);
}

void GmailEmulator::stop() {
    if (!server_ || !server_->thread.joinable()) return;
    {
        std::lock_guard lock(server_->mutex);
        server_->stopping = true;
        if (server_->io) server_->io->stop();
    }
    server_->thread.join();
}

uint16_t GmailEmulator::port() const {
    return server_->port;
}

} // namespace sandbox
