#include "support/helpers.h"

#include "runtime_settings.h"
#include "scheduler.h"
#include "support/timeutil.h"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace testsupport {

namespace {

int tcp_socket() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    return fd;
}

sockaddr_in loopback_address(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
}

// Binds a fresh TCP socket to a random loopback port below the kernel's ephemeral range
// (32768 and up), so that no server another test binds to port 0, and no outgoing connection,
// can take the port first. Returns the socket, or -1 when that port was taken.
int bind_low_port(int& port) {
    static std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(20000, 31999);
    port = pick(random);
    const int fd = tcp_socket();
    sockaddr_in addr = loopback_address(port);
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

std::string raw_http(int port, const std::string& request, std::chrono::milliseconds timeout) {
    const int fd = tcp_socket();
    sockaddr_in addr = loopback_address(port);
    std::string response;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        // A server may answer and close before it has read everything (a refused header):
        // a failed send is not an error here, the answer is what counts.
        size_t sent = 0;
        while (sent < request.size()) {
            const ssize_t n =
                ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        char buffer[8192];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            response.append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return response;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

int open_connection(int port) {
    const int fd = tcp_socket();
    sockaddr_in addr = loopback_address(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    }
    return fd;
}

int raw_status(const std::string& response) {
    if (response.rfind("HTTP/1.", 0) != 0 || response.size() < 12) return 0;
    return std::atoi(response.substr(9, 3).c_str());
}

FileSizeLimit::FileSizeLimit(unsigned long long bytes) {
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    saved_soft_ = limit.rlim_cur;
    limit.rlim_cur = bytes;
    saved_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
        throw std::runtime_error(std::string("setrlimit: ") + std::strerror(errno));
}

FileSizeLimit::~FileSizeLimit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = saved_soft_;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::signal(SIGXFSZ, saved_handler_);
}

std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

ChildProcess::ChildProcess(const std::string& exe, const std::vector<std::string>& args,
                           const std::vector<std::pair<std::string, const char*>>& env) {
    // Everything the child needs is prepared here: between fork and exec a child of a
    // multi-threaded process may only make plain system calls.
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> entries;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (std::none_of(env.begin(), env.end(), [&](const auto& v) { return v.first == name; }))
            entries.push_back(entry);
    }
    for (const auto& [name, value] : env)
        if (value) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : entries)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid_ == 0) {
        ::setpgid(0, 0);
        ::execve(exe.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::setpgid(pid_, pid_); // also here, so that the group exists before any signal is sent
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

ChildProcess::~ChildProcess() {
    if (pid_ <= 0) return;
    // The unreaped child keeps its number, and with it the group's, from being reused.
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

int ChildProcess::stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        siginfo_t info{};
        // Observed, not reaped yet: see the destructor.
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid_)
            break;
        if (std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(-pid_, SIGKILL); // a child that did not stop, and whatever it left behind
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            ::kill(-pid_, SIGKILL); // whatever it left behind
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void ChildProcess::kill_now() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

ChildProcess launch_product(const std::vector<std::string>& args, int port) {
    // The product catches up a morning briefing missed within the last hours and fires the
    // daily one at its time: the briefing is set half a day away from now, so neither happens
    // during the test whatever the time of day.
    backend::mutate_runtime_settings([](backend::ordered_json& settings) {
        const auto now = support::to_zone(support::utc_now(), backend::SCHEDULER_TIMEZONE);
        settings["briefing_hour"] = (now.hour + 12) % 24;
        settings["briefing_minute"] = now.minute;
    });
    const std::string port_text = std::to_string(port);
    return ChildProcess(std::string(NIMBAL_BINARY_ROOT) + "/launcher/nimbal-email", args,
                        {{"NIMBAL_EMAIL_PORT", port_text.c_str()},
                         {"DISPLAY", nullptr},
                         {"WAYLAND_DISPLAY", nullptr}});
}

} // namespace testsupport
