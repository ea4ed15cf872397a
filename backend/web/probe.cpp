#include "web/probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace backend::web {
namespace {

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, events, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc > 0) return true;
        if (rc == 0) return false;
        if (errno != EINTR) return false;
    }
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string trim_spaces(const std::string& s) {
    const auto b = s.find_first_not_of(" \t");
    const auto e = s.find_last_not_of(" \t");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

} // namespace

std::optional<ProbeAnswer> probe(const std::string& host, uint16_t port, const std::string& path,
                                 std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return std::nullopt;

    Fd s{::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
    if (s.fd < 0) return std::nullopt;
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS || !wait_for(s.fd, POLLOUT, deadline)) return std::nullopt;
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
            return std::nullopt;
    }
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host + ":" +
                                std::to_string(port) + "\r\nConnection: close\r\n\r\n";
    size_t sent = 0;
    while (sent < request.size()) {
        const ssize_t n = ::send(s.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!wait_for(s.fd, POLLOUT, deadline)) return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    // The status line and the header fields: "HTTP/1.1 200 OK\r\nServer: x\r\n…\r\n\r\n".
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 4096) {
        if (!wait_for(s.fd, POLLIN, deadline)) return std::nullopt;
        char buf[1024];
        const ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return std::nullopt;
        }
        head.append(buf, static_cast<size_t>(n));
    }
    if (head.rfind("HTTP/1.", 0) != 0 || head.size() < 12 || head[8] != ' ') return std::nullopt;
    ProbeAnswer answer;
    for (size_t i = 9; i < 12; ++i) {
        if (head[i] < '0' || head[i] > '9') return std::nullopt;
        answer.status = answer.status * 10 + (head[i] - '0');
    }
    head = head.substr(0, head.find("\r\n\r\n"));
    for (size_t line = head.find("\r\n"); line != std::string::npos;) {
        const size_t next = head.find("\r\n", line + 2);
        const std::string field = head.substr(line + 2, next - line - 2);
        const size_t colon = field.find(':');
        if (colon != std::string::npos && lower(field.substr(0, colon)) == "server")
            answer.server = trim_spaces(field.substr(colon + 1));
        line = next;
    }
    return answer;
}

std::optional<int> probe_status(const std::string& host, uint16_t port, const std::string& path,
                                std::chrono::milliseconds timeout) {
    const auto answer = probe(host, port, path, timeout);
    if (!answer) return std::nullopt;
    return answer->status;
}

} // namespace backend::web
