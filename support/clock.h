#pragma once
// The time source of code that waits for a moment on the calendar (the job scheduler, the
// briefing health and its catch-up). The product reads the system clock; tests install a
// clock they move by hand, so that a simulated week passes in milliseconds.
#include "support/timeutil.h"

#include <condition_variable>
#include <mutex>

namespace support {

class Clock {
  public:
    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
    // Blocks until this clock reads `deadline` or later or `cv` is notified. `lock` holds the
    // mutex the caller waits with and is held again on return. Early returns are allowed:
    // callers look at the clock again.
    virtual void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                            TimePoint deadline) const = 0;
};

class SystemClock final : public Clock {
  public:
    TimePoint now() const override;
    // Wakes at least once a minute, so that a wall clock set forward or a machine that slept
    // is noticed soon even where a timed wait would not see it.
    void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                    TimePoint deadline) const override;
};

// The clock behind utc_now(): the system clock unless a test installed another.
const Clock& process_clock();
// Installs `clock` for the whole process (not owned; null restores the system clock). Tests only.
void set_process_clock(const Clock* clock);

} // namespace support
