#include "support/manual_clock.h"

#include "scheduler.h"
#include "support/timeutil.h"

namespace testsupport {

ManualClock::ManualClock(support::TimePoint start) : now_(start) {}

support::TimePoint ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

void ManualClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                             support::TimePoint deadline) const {
    if (now() >= deadline) return;
    cv.wait_for(lock, std::chrono::milliseconds(2));
}

void ManualClock::set(support::TimePoint t) {
    std::lock_guard lock(mutex_);
    now_ = t;
}

void ManualClock::advance(std::chrono::microseconds by) {
    std::lock_guard lock(mutex_);
    now_ += by;
}

support::TimePoint pacific(int year, int month, int day, int hour, int minute) {
    return support::zone_instant("America/Los_Angeles", year, month, day, hour, minute);
}

ProcessClockOverride::ProcessClockOverride(const support::Clock& clock) {
    support::set_process_clock(&clock);
    backend::set_scheduler_clock(&clock);
}

ProcessClockOverride::~ProcessClockOverride() {
    backend::reset_scheduler();
    backend::set_scheduler_clock(nullptr);
    support::set_process_clock(nullptr);
}

} // namespace testsupport
