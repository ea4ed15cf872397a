#pragma once
// Small helpers shared by tests.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// A loopback TCP port that was free a moment ago.
int free_port();

// A loopback TCP port that refuses every connection for as long as this object lives. Its
// socket is bound but never listens: the kernel answers each connection attempt with a reset,
// and no server (not even one binding with SO_REUSEADDR) can take the port meanwhile, which a
// port that was merely closed does not promise.
class ClosedPort {
  public:
    ClosedPort();
    ~ClosedPort();
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>"
    std::string url() const;

  private:
    int fd_ = -1;
    int port_ = 0;
};

// Sends `request` byte for byte to 127.0.0.1:port and returns everything the server writes
// until it closes the connection or `timeout` passes. For requests an HTTP client would
// rewrite (dot segments, missing or odd headers, oversized lines). "" when nothing came back.
std::string raw_http(int port, const std::string& request,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Polls `done` until it holds or `limit` passes; its last answer. For states the code under
// test reaches on its own thread (a process started, a turn ended).
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

// A connected TCP socket to 127.0.0.1:port that sends nothing (the caller closes it).
int open_connection(int port);
// The status code of a raw response ("HTTP/1.1 403 …" -> 403), or 0.
int raw_status(const std::string& response);

// Makes every write of this process that would grow a file beyond `bytes` fail with EFBIG
// (instead of killing the process) while the object lives: a disk that fills up, on demand,
// also for a test running as root.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(unsigned long long bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    unsigned long long saved_soft_;
    void (*saved_handler_)(int);
};

// The message of the exception `f` throws, or "" when it returns normally.
std::string message_of(const std::function<void()>& f);

// A child process that cannot outlive the object: however the test leaves (a failed
// assertion returns at once), the process and everything it started are killed and reaped.
// The child runs in a process group of its own.
class ChildProcess {
  public:
    // Runs `exe` with `args` in the current environment plus `env` (a null value unsets).
    ChildProcess(const std::string& exe, const std::vector<std::string>& args,
                 const std::vector<std::pair<std::string, const char*>>& env = {});
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    // Sends SIGTERM and waits (at most 30 s, then kills); the exit status, or -1 when it did not
    // exit normally.
    int stop();
    // Kills the process group with SIGKILL at once (a crash, a power cut) and reaps the child.
    void kill_now();
    // Waits up to `timeout` for the process to exit by itself: its exit status (-1 when a
    // signal ended it), or nothing while it still runs.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);

  private:
    pid_t pid_ = -1;
};

// Starts the built nimbal-email executable with these arguments on `port`, without a display
// (so no browser opens), in the current environment (NIMBAL_EMAIL_HOME included). The stored
// briefing schedule is moved half a day away from now first, so no briefing starts by itself.
ChildProcess launch_product(const std::vector<std::string>& args, int port);

} // namespace testsupport
