#include "support/desktop.h"

#include "support/env.h"
#include "support/logging.h"
#include "support/subprocess.h"

#include <sys/wait.h>

#include <cerrno>
#include <thread>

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
    pid_t pid = 0;
    try {
        pid = spawn_process(argv, {.new_session = true});
    } catch (const std::exception& e) {
        log_.warning("could not start {}", e.what());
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
