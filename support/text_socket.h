#pragma once
// One open two-way connection that carries text messages (a WebSocket, for the server's
// users). The socket's owner sends and closes from any thread; what arrives is handed, one
// message at a time and in order, to the session that serves the connection.
#include <cstdint>
#include <string>

namespace support {

class TextSocket {
  public:
    virtual ~TextSocket() = default;
    // Queues a message; dropped once the socket is closing. Any thread.
    virtual void send_text(std::string text) = 0;
    // Closes with a close code and reason once the messages queued before have gone; later
    // sends are dropped. Idempotent; any thread.
    virtual void close(uint16_t code, std::string reason = {}) = 0;
};

// Serves one connection. Both calls come from the server's event loop, which serves every
// other connection too: they must return at once and leave any long work to a thread.
class SocketSession {
  public:
    virtual ~SocketSession() = default;
    // One whole text message (a message in several frames arrives joined). A message that is
    // not text arrives as an empty string.
    virtual void on_message(std::string text) = 0;
    // The connection has ended (the peer left, the server closed it, or it stopped); nothing
    // arrives after this. Called once.
    virtual void on_closed() = 0;
};

} // namespace support
