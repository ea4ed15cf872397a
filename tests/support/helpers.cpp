#include "support/helpers.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <random>
#include <stdexcept>

namespace testsupport {

namespace {

// Binds a fresh TCP socket to a random loopback port below the kernel's ephemeral range
// (32768 and up), so that no server another test binds to port 0, and no outgoing connection,
// can take the port first. Returns the socket, or -1 when that port was taken.
int bind_low_port(int& port) {
    static std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(20000, 31999);
    port = pick(random);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    ::close(fd);
    return -1;
}

} // namespace

int free_port() {
    for (;;) {
        int port = 0;
        const int fd = bind_low_port(port);
        if (fd < 0) continue;
        ::close(fd);
        return port;
    }
}

ClosedPort::ClosedPort() {
    while (fd_ < 0)
        fd_ = bind_low_port(port_);
}

ClosedPort::~ClosedPort() {
    ::close(fd_);
}

std::string ClosedPort::url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

pid_t launch_product(const std::vector<std::string>& args, int port) {
    const std::string exe = std::string(NIMBAL_BINARY_ROOT) + "/launcher/nimbal-email";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("NIMBAL_EMAIL_PORT", std::to_string(port).c_str(), 1);
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        std::vector<char*> argv{const_cast<char*>(exe.c_str())};
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(exe.c_str(), argv.data());
        ::_exit(127);
    }
    return pid;
}

int stop_process(pid_t pid) {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace testsupport
