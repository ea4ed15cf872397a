#pragma once
// The briefing scheduler: the process-wide job scheduler with the daily briefing (every
// enabled account, one combined push) at the user's chosen time of Pacific time, and the
// update check every six hours. The schedule lives in the runtime settings and is re-read
// whenever the daily trigger is rebuilt.
#include "briefing.h"
#include "support/clock.h"
#include "support/job_scheduler.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace backend {

inline constexpr const char* DAILY_BRIEFING_JOB_ID = "daily_briefing";
inline constexpr const char* UPDATE_CHECK_JOB_ID = "update_check";
inline constexpr int UPDATE_CHECK_INTERVAL_HOURS = 6;
// The first update check after a start.
inline constexpr std::chrono::minutes UPDATE_CHECK_FIRST_DELAY{5};
// The daily briefing fires, and its health is judged, on Pacific time whatever the machine's
// own zone.
inline constexpr const char* SCHEDULER_TIMEZONE = "America/Los_Angeles";
inline constexpr std::chrono::seconds SCHEDULER_MISFIRE_GRACE{3600};

// briefing_hour, briefing_minute, briefing_weekdays_only and briefing_enabled of the runtime
// settings. A paused briefing (enabled false) keeps its time and never fires by itself.
struct BriefingSchedule {
    int hour = 7;
    int minute = 0;
    bool weekdays_only = true;
    bool enabled = true;
};

// The stored schedule, read fresh from the settings file; a missing or unusable value reads
// as its default.
BriefingSchedule read_briefing_schedule();
// Stores the four values. Throws when the settings file cannot be written.
void save_briefing_schedule(const BriefingSchedule& schedule);

// Monday to Friday (or every day) at the schedule's hour and minute of Pacific time; never
// while the briefing is paused.
std::shared_ptr<const support::Trigger> daily_trigger(const BriefingSchedule& schedule);

// The clock the scheduler, the briefing health and the catch-up read: the process clock
// unless a test installed another (not owned; it must outlive any scheduler built on it).
// Installing returns the clock installed before (null for none).
const support::Clock& scheduler_clock();
const support::Clock* set_scheduler_clock(const support::Clock* clock);

// Creates the process-wide scheduler with the daily briefing and the update check, replacing
// (and shutting down) one built before. The caller starts it.
std::shared_ptr<support::JobScheduler> build_scheduler();
// The process-wide scheduler, or null before build_scheduler.
std::shared_ptr<support::JobScheduler> get_scheduler();
// Shuts the process-wide scheduler down without waiting for running jobs, and forgets it.
void reset_scheduler();

// The daily routine on the caller's thread: every enabled account in configuration order
// with trigger "scheduled", then one combined push when any run was made. Returns the
// results. An account whose scheduled briefing from an earlier call is still going on is
// skipped: a long briefing never starts twice for the same account.
std::vector<BriefingResult> run_daily_briefing_now();

// Gives the daily job a trigger from the stored schedule and returns its next fire time for
// the user ("Tuesday 07:30 AM", "—" when it has none, "scheduler not started yet" before
// the scheduler exists).
struct RebuiltJob {
    std::string next_fire;
};
RebuiltJob rebuild_briefing_job();

// The next fire time of the daily job, or nothing without a scheduler or a next fire.
std::optional<support::TimePoint> next_briefing_fire();

// "Tuesday 07:30 AM": full weekday, 12-hour clock with two digits, on Pacific time.
std::string format_next_fire_long(support::TimePoint t);

} // namespace backend
