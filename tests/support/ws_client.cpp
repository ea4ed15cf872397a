#include "support/ws_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <stdexcept>

namespace testsupport {

WsClient::WsClient(int port, const std::string& path,
                   const std::vector<std::pair<std::string, std::string>>& headers) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("cannot connect to the server");
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\n";
    for (const auto& [name, value] : headers)
        request += name + ": " + value + "\r\n";
    request += "\r\n";
    ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
    // The status line and headers; whatever follows them is the first frames.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
        char c;
        if (!read_exact(&c, 1, deadline)) break;
        head += c;
    }
    if (head.size() > 12) status_ = std::stoi(head.substr(9, 3));
}

WsClient::~WsClient() {
    if (fd_ >= 0) ::close(fd_);
}

bool WsClient::read_exact(char* out, size_t n, std::chrono::steady_clock::time_point deadline) {
    size_t got = 0;
    while (got < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        const ssize_t r = ::recv(fd_, out + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

namespace {

// A frame's header as a client writes it (always masked): FIN, opcode, length, mask key.
std::string frame_header(int opcode, bool fin, uint64_t n, const char* mask) {
    std::string frame;
    frame += static_cast<char>((fin ? 0x80 : 0) | opcode);
    if (n < 126) {
        frame += static_cast<char>(0x80 | n);
    } else if (n < 65536) {
        frame += static_cast<char>(0x80 | 126);
        frame += static_cast<char>(n >> 8);
        frame += static_cast<char>(n & 0xff);
    } else {
        frame += static_cast<char>(0x80 | 127);
        for (int i = 7; i >= 0; --i)
            frame += static_cast<char>((n >> (8 * i)) & 0xff);
    }
    frame.append(mask, 4);
    return frame;
}

} // namespace

void WsClient::send_frame(int opcode, bool fin, const std::string& payload) {
    static std::mt19937 random(std::random_device{}());
    char mask[4];
    for (char& m : mask)
        m = static_cast<char>(random() & 0xff);
    std::string frame = frame_header(opcode, fin, payload.size(), mask);
    for (size_t i = 0; i < payload.size(); ++i)
        frame += static_cast<char>(payload[i] ^ mask[i % 4]);
    ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL);
}

void WsClient::send_text(const std::string& text) {
    send_frame(0x1, true, text);
}

void WsClient::send_fragmented(const std::vector<std::string>& parts) {
    for (size_t i = 0; i < parts.size(); ++i)
        send_frame(i == 0 ? 0x1 : 0x0, i + 1 == parts.size(), parts[i]);
}

void WsClient::send_header_only(uint64_t declared_length) {
    const char mask[4] = {1, 2, 3, 4};
    const std::string header = frame_header(0x1, true, declared_length, mask);
    ::send(fd_, header.data(), header.size(), MSG_NOSIGNAL);
}

std::optional<std::string> WsClient::receive(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        unsigned char head[2];
        if (!read_exact(reinterpret_cast<char*>(head), 2, deadline)) return std::nullopt;
        const int opcode = head[0] & 0x0f;
        uint64_t length = head[1] & 0x7f;
        if (length == 126 || length == 127) {
            unsigned char ext[8];
            const size_t bytes = length == 126 ? 2 : 8;
            if (!read_exact(reinterpret_cast<char*>(ext), bytes, deadline)) return std::nullopt;
            length = 0;
            for (size_t i = 0; i < bytes; ++i)
                length = (length << 8) | ext[i];
        }
        std::string payload(length, '\0');
        if (length && !read_exact(payload.data(), length, deadline)) return std::nullopt;
        if (opcode == 0x8) {
            close_code_ = payload.size() >= 2 ? (static_cast<unsigned char>(payload[0]) << 8) |
                                                    static_cast<unsigned char>(payload[1])
                                              : 1005;
            return std::nullopt;
        }
        if (opcode == 0x9) send_frame(0xA, true, payload); // a ping: as a browser, answer it
        if (opcode == 0x1) return payload;
    }
}

std::optional<nlohmann::json> WsClient::receive_json(std::chrono::milliseconds timeout) {
    const auto text = receive(timeout);
    if (!text) return std::nullopt;
    return nlohmann::json::parse(*text);
}

std::vector<nlohmann::json> WsClient::until(const std::string& type,
                                            std::chrono::milliseconds timeout) {
    std::vector<nlohmann::json> out;
    while (auto m = receive_json(timeout)) {
        out.push_back(*m);
        if ((*m)["type"] == type) break;
    }
    return out;
}

void WsClient::close() {
    if (fd_ < 0) return;
    const std::string frame("\x88\x80\x00\x00\x00\x00", 6);
    ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL);
    ::close(fd_);
    fd_ = -1;
}

} // namespace testsupport
