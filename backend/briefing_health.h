#pragma once
// Did today's briefing run, is it still to come, is it late, or was it missed? One of five
// states from the stored schedule and the latest briefing run, on Pacific time (the
// scheduler's zone), and the start-up catch-up of a missed morning.
#include "support/timeutil.h"

#include <chrono>
#include <optional>
#include <string>

namespace backend {

// How long after the scheduled time a briefing not yet run counts as late but pending.
inline constexpr auto PENDING_GRACE = std::chrono::minutes(90);
// How long after the scheduled time a missed briefing may still be caught up.
inline constexpr auto CATCHUP_WINDOW = std::chrono::hours(6);

struct BriefingHealth {
    // "ran", "not_scheduled_today", "scheduled", "pending" or "missed".
    std::string state;
    std::optional<support::ZonedTime> scheduled_at; // nothing when today is not a briefing day
    std::optional<support::ZonedTime> last_run_at;  // start of the latest run of any account
    std::optional<std::string> last_run_error;      // that run's error, for the status line
    bool can_catch_up = false;
};

// Today's scheduled time on Pacific time, or nothing on a weekend with weekdays only and while
// the briefing is paused. `now` defaults to the scheduler's clock.
std::optional<support::ZonedTime> scheduled_today(std::optional<support::TimePoint> now = {});

// The health at `now` (the scheduler's clock by default). A database error propagates.
BriefingHealth health(std::optional<support::TimePoint> now = {});

// "Tue 7:30 AM": abbreviated weekday, 12-hour clock without a leading zero, on Pacific time.
std::string format_next_fire_short(support::TimePoint t);

// Once at start-up: when an account is enabled and today's briefing was missed recently
// enough, runs the daily routine on the background thread "briefing-catchup", which does not
// keep the process alive. Returns whether it started the thread. Never throws.
bool maybe_catch_up_briefing() noexcept;
// Waits until every catch-up thread started so far has finished. Tests only.
void wait_for_catch_up();

} // namespace backend
