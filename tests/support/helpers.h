#pragma once
// Small helpers shared by tests.
#include <sys/types.h>

#include <functional>
#include <string>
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

// The message of the exception `f` throws, or "" when it returns normally.
std::string message_of(const std::function<void()>& f);

// Starts the built nimbal-email executable with these arguments on `port`, without a display
// (so no browser opens), in the current environment (NIMBAL_EMAIL_HOME included).
pid_t launch_product(const std::vector<std::string>& args, int port);
// Sends SIGTERM and waits; the exit status, or -1 when it did not exit normally.
int stop_process(pid_t pid);

} // namespace testsupport
