#pragma once
// A clock that moves only when the test moves it, so that a simulated week of triggers runs in
// milliseconds. Waits on it return within a few milliseconds of real time and look again,
// so a dispatcher thread notices every move.
#include "support/clock.h"

#include <mutex>

namespace testsupport {

class ManualClock final : public support::Clock {
  public:
    explicit ManualClock(support::TimePoint start);
    support::TimePoint now() const override;
    void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                    support::TimePoint deadline) const override;

    void set(support::TimePoint t);
    void advance(std::chrono::microseconds by);

  private:
    mutable std::mutex mutex_;
    support::TimePoint now_;
};

// The moment at which Pacific clocks show this date and time.
support::TimePoint pacific(int year, int month, int day, int hour, int minute = 0);

// While alive, the process clock (utc_now, stored timestamps) and the scheduler's clock both
// read `clock`.
class ProcessClockOverride {
  public:
    explicit ProcessClockOverride(const support::Clock& clock);
    ~ProcessClockOverride();
    ProcessClockOverride(const ProcessClockOverride&) = delete;
    ProcessClockOverride& operator=(const ProcessClockOverride&) = delete;
};

} // namespace testsupport
