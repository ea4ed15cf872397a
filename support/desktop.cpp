#include "support/desktop.h"

#include "support/env.h"
#include "support/logging.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

extern char** environ;

namespace support {
namespace {
Logger log_("backend.desktop");
} // namespace

bool has_display() {
#if defined(__APPLE__) || defined(_WIN32)
    return true;
#else
    return !env_get("DISPLAY").empty() || !env_get("WAYLAND_DISPLAY").empty();
#endif
}

bool spawn_and_forget(const std::vector<std::string>& argv) {
    if (argv.empty()) return false;
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none); // the child must not inherit our blocked signals
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        log_.warning("could not start {}: {}", argv[0], std::strerror(rc));
        return false;
    }
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

bool open_url(const std::string& url) {
#if defined(__APPLE__)
    return spawn_and_forget({"open", url});
#elif defined(_WIN32)
    return spawn_and_forget({"cmd", "/c", "start", "", url});
#else
    return spawn_and_forget({"xdg-open", url});
#endif
}

} // namespace support
