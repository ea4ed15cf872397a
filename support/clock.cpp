#include "support/clock.h"

#include <algorithm>
#include <atomic>

namespace support {
namespace {

const SystemClock system_clock_instance;
std::atomic<const Clock*> installed_clock{nullptr};

constexpr auto MAX_SYSTEM_WAIT = std::chrono::minutes(1);

} // namespace

TimePoint SystemClock::now() const {
    return std::chrono::time_point_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now());
}

void SystemClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                             TimePoint deadline) const {
    const auto cap = std::chrono::system_clock::now() + MAX_SYSTEM_WAIT;
    cv.wait_until(lock, std::min<std::chrono::system_clock::time_point>(deadline, cap));
}

const Clock& process_clock() {
    const Clock* clock = installed_clock.load(std::memory_order_acquire);
    return clock ? *clock : system_clock_instance;
}

void set_process_clock(const Clock* clock) {
    installed_clock.store(clock, std::memory_order_release);
}

} // namespace support
