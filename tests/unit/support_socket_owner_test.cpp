// Naming the local program at the other end of a loopback connection: a real child process
// and this process each connect to a real listening socket, and each is found to hold its own
// connection and not the other's.
#include "support/socket_owner.h"

#include "support/helpers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

struct Peer {
    std::string ip;
    uint16_t port = 0;
};

class Listener {
  public:
    Listener() {
        // A port below the ephemeral range: the child connects to it.
        for (int attempt = 0; attempt < 20 && port_ == 0; ++attempt) {
            fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(static_cast<uint16_t>(testsupport::free_port()));
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                ::listen(fd_, 8) == 0) {
                port_ = ntohs(addr.sin_port);
                break;
            }
            ::close(fd_);
            fd_ = -1;
        }
        if (port_ == 0) throw std::runtime_error("no listening socket");
    }
    ~Listener() {
        for (int fd : accepted_)
            ::close(fd);
        ::close(fd_);
    }
    uint16_t port() const { return port_; }

    // The next connection's peer, as the server sees it.
    Peer accept_one() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20000) != 1) throw std::runtime_error("no connection came");
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        const int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) throw std::runtime_error("accept failed");
        accepted_.push_back(fd);
        char text[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        return {text, ntohs(peer.sin_port)};
    }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::vector<int> accepted_;
};

TEST(SocketOwner, FindsTheProcessThatHoldsTheClientEnd) {
    Listener listener;
    testsupport::ChildProcess child(
        "/usr/bin/python3", {"-c",
                             "import socket, sys, time\n"
                             "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))\n"
                             "time.sleep(120)\n",
                             std::to_string(listener.port())});
    const Peer from_child = listener.accept_one();
    const int own = testsupport::open_connection(listener.port());
    const Peer from_here = listener.accept_one();

    const pid_t here = ::getpid();
    const uint16_t port = listener.port();
    struct Case {
        const char* what;
        pid_t pid;
        Peer peer;
        uint16_t local_port;
        bool holds;
    } cases[] = {
        {"the child's connection, asked of the child", child.pid(), from_child, port, true},
        {"the child's connection, asked of this process (it holds the server end only)", here,
         from_child, port, false},
        {"this process's own connection", here, from_here, port, true},
        {"this process's connection, asked of the child", child.pid(), from_here, port, false},
        {"the right peer to another local port", child.pid(), from_child,
         static_cast<uint16_t>(port + 1), false},
        {"a peer port nobody uses", child.pid(), {from_child.ip, 1}, port, false},
        {"the same port from another address",
         child.pid(),
         {"127.0.0.2", from_child.port},
         port,
         false},
        {"an address that is no address", child.pid(), {"unknown", from_child.port}, port, false},
        {"no process", 0, from_child, port, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(support::process_holds_tcp_client(c.pid, c.peer.ip, c.peer.port, c.local_port),
                  c.holds)
            << c.what;
    // The peer as a dual-stack server would name it.
    EXPECT_TRUE(support::process_holds_tcp_client(child.pid(), "::ffff:" + from_child.ip,
                                                  from_child.port, port));
    ::close(own);
}

} // namespace
