#pragma once
// A small WebSocket client for tests, over a plain loopback TCP connection: the upgrade
// request (with the headers a test chooses), masked text frames out, frames in.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class WsClient {
  public:
    // Connects and sends the upgrade request for `path`; status() tells the server's answer.
    WsClient(int port, const std::string& path,
             const std::vector<std::pair<std::string, std::string>>& headers = {});
    ~WsClient();
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    int status() const { return status_; } // 101 when the socket opened
    void send_text(const std::string& text);
    // One text message in several frames: a text frame, continuations, the last with FIN.
    void send_fragmented(const std::vector<std::string>& parts);
    // A text frame's header that announces `declared_length` bytes, and nothing of them.
    void send_header_only(uint64_t declared_length);
    void send_json(const nlohmann::json& message) { send_text(message.dump()); }
    // The next text message; nothing when the server closed (close_code() says how) or the
    // time ran out.
    std::optional<std::string>
    receive(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    std::optional<nlohmann::json>
    receive_json(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Messages up to and including the first of `type`.
    std::vector<nlohmann::json> until(const std::string& type,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(20));
    std::optional<int> close_code() const { return close_code_; }
    int native_handle() const { return fd_; }
    void close();

  private:
    void send_frame(int opcode, bool fin, const std::string& payload);
    bool read_exact(char* out, size_t n, std::chrono::steady_clock::time_point deadline);
    int fd_ = -1;
    int status_ = 0;
    std::string buffered_;
    std::optional<int> close_code_;
};

} // namespace testsupport
