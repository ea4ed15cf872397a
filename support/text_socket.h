#pragma once
// One open two-way connection that carries text messages (a WebSocket, for the server's
// users): whoever holds it sends, reads one message at a time, and closes. Every member may be
// called from any thread.
#include <cstdint>
#include <optional>
#include <string>

namespace support {

class TextSocket {
  public:
    virtual ~TextSocket() = default;
    virtual void send_text(std::string text) = 0;
    // Blocks until the next text message arrives; nothing once the socket is closed.
    virtual std::optional<std::string> receive() = 0;
    // Closes with a close code and reason; later sends are dropped. Idempotent.
    virtual void close(uint16_t code, std::string reason = {}) = 0;
};

} // namespace support
