#include "instance.h"

#include "constants.h"
#include "support/logging.h"
#include "support/url.h"
#include "web/probe.h"

#include <sys/resource.h>

#include <algorithm>

#include <thread>

namespace launcher {
namespace {
support::Logger log_("launcher.instance");
} // namespace

bool instance_answers(const std::string& host, int port, std::chrono::milliseconds timeout) {
    if (port < 1 || port > 65535) return false;
    const auto answer = backend::web::probe(host, static_cast<uint16_t>(port), "/health", timeout);
    return answer && answer->status == 200 && support::iequals(answer->server, backend::APP_SLUG);
}

bool wait_for_instance(const std::string& host, int port, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (instance_answers(host, port, std::chrono::milliseconds(500))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return false;
}

void raise_descriptor_limit(unsigned long wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted) return;
    limit.rlim_cur =
        limit.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(wanted, limit.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        log_.warning("could not raise the limit of open files to {}", wanted);
}

} // namespace launcher
