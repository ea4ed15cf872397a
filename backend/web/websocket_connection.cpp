// One upgraded connection: whole text messages in (fragments joined, a message above the
// limit refused as soon as its frame header announces it), text messages out in order, pings
// to tell a live peer from a vanished one. No thread of its own: everything runs on the loop,
// and the session is handed each message there.
#include "support/logging.h"
#include "web/server_connections.h"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

namespace backend::web::detail {
namespace {
support::Logger log_("backend.server");
} // namespace

WebSocketConnection::WebSocketConnection(beast::tcp_stream stream,
                                         std::shared_ptr<ServerShared> shared)
    : shared_(std::move(shared)), ws_(std::move(stream)) {}

void WebSocketConnection::accept(bhttp::request<bhttp::string_body> request,
                                 SessionFactory make_session) {
    const auto& limits = shared_->limits();
    // The HTTP side's deadline does not apply any more: the socket's own time-outs do.
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout timeouts;
    timeouts.handshake_timeout = limits.header_timeout;
    timeouts.idle_timeout = limits.websocket_idle_timeout;
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    ws_.read_message_max(limits.max_websocket_message_bytes);
    auto self = shared_from_this();
    auto owned = std::make_shared<bhttp::request<bhttp::string_body>>(std::move(request));
    ws_.async_accept(*owned, [self, owned, make_session = std::move(make_session)](
                                 beast::error_code ec) mutable {
        if (ec || self->ended_) {
            self->end();
            return;
        }
        try {
            self->session_ = make_session(self);
        } catch (const std::exception& e) {
            log_.error("WebSocket session failed to start: {}", e.what());
        }
        if (!self->session_) {
            self->start_close(1011, "");
            return;
        }
        self->read();
    });
}

void WebSocketConnection::read() {
    ws_.async_read(in_, [self = shared_from_this()](beast::error_code ec, size_t bytes) {
        self->on_read(ec, bytes);
    });
}

void WebSocketConnection::on_read(beast::error_code ec, size_t bytes) {
    if (ec) {
        // A message above the limit is answered with close 1009 by the stream itself.
        if (ec == websocket::error::message_too_big)
            log_.warning("closed a socket whose peer sent a message above {} bytes",
                         shared_->limits().max_websocket_message_bytes);
        end();
        return;
    }
    last_active_ = Clock::now();
    std::string text = ws_.got_text() ? beast::buffers_to_string(in_.data()) : std::string();
    in_.consume(bytes);
    if (!closing_ && session_) session_->on_message(std::move(text));
    if (!ended_) read();
}

void WebSocketConnection::send_text(std::string text) {
    shared_->post([self = shared_from_this(), text = std::move(text)]() mutable {
        self->queue(std::move(text));
    });
}

void WebSocketConnection::close(uint16_t code, std::string reason) {
    shared_->post([self = shared_from_this(), code, reason = std::move(reason)]() mutable {
        self->start_close(code, std::move(reason));
    });
}

void WebSocketConnection::queue(std::string text) {
    if (closing_ || ended_) return;
    out_bytes_ += text.size();
    out_.push_back(std::move(text));
    if (out_bytes_ > shared_->limits().max_websocket_backlog_bytes) {
        // The peer reads far less than the session writes.
        out_.clear();
        out_bytes_ = 0;
        start_close(1008, "Too much unread.");
        return;
    }
    if (!writing_) write_next();
}

void WebSocketConnection::write_next() {
    if (out_.empty()) {
        if (pending_close_) {
            auto [code, reason] = std::move(*pending_close_);
            pending_close_.reset();
            writing_ = true;
            ws_.async_close(
                websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                [self = shared_from_this()](beast::error_code) { self->end(); });
        }
        return;
    }
    writing_ = true;
    sending_ = std::move(out_.front());
    out_.pop_front();
    out_bytes_ -= sending_.size();
    ws_.text(true);
    ws_.async_write(net::buffer(sending_),
                    [self = shared_from_this()](beast::error_code ec, size_t) {
                        self->writing_ = false;
                        self->sending_.clear();
                        if (ec) {
                            self->end();
                            return;
                        }
                        self->last_active_ = Clock::now();
                        self->write_next();
                    });
}

void WebSocketConnection::start_close(uint16_t code, std::string reason) {
    if (closing_ || ended_) return;
    closing_ = true;
    // Messages queued before the close still go; nothing queued after it.
    pending_close_.emplace(code, std::move(reason));
    if (!writing_) write_next();
}

void WebSocketConnection::evict() {
    if (ended_) return;
    closing_ = true;
    out_.clear();
    out_bytes_ = 0;
    end();
}

void WebSocketConnection::end() {
    if (ended_) return;
    ended_ = true;
    closing_ = true;
    beast::get_lowest_layer(ws_).close(); // anything under way completes, cancelled
    if (auto session = std::move(session_)) session->on_closed();
}

} // namespace backend::web::detail
