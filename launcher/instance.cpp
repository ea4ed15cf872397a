#include "instance.h"

#include "constants.h"
#include "support/http_client.h"
#include "support/logging.h"
#include "support/url.h"

#include <sys/resource.h>

#include <algorithm>

#include <thread>

namespace launcher {
namespace {
support::Logger log_("launcher.instance");
} // namespace

bool instance_answers(const std::string& base_url, std::chrono::milliseconds timeout) {
    try {
        const auto r = support::http::perform({.method = "GET",
                                               .url = base_url + "/health",
                                               .connect_timeout = timeout,
                                               .timeout = timeout});
        const auto server = r.header("server");
        return r.status == 200 && server && support::iequals(*server, backend::APP_SLUG);
    } catch (const std::exception&) {
        return false;
    }
}

bool wait_for_instance(const std::string& base_url, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (instance_answers(base_url, std::chrono::milliseconds(500))) return true;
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
