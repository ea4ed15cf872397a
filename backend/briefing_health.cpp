/*
 * Works out where today's briefing stands by comparing the stored schedule with the start of the
 * latest run, both read in the scheduler's zone, and makes up for a missed one. `health` builds on
 * `scheduled_today`, and `maybe_catch_up_briefing` acts on the verdict of `health` by starting a
 * detached thread. A count under one mutex links the starter, the thread and `wait_for_catch_up`.
 */
#include "briefing_health.h"

#include "config.h"
#include "database.h"
#include "scheduler.h"
#include "support/background.h"
#include "support/logging.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

using namespace support;

namespace backend {
namespace {

Logger log_("backend.main");

std::mutex catch_up_mutex;
std::condition_variable catch_up_done;
int catch_ups_running = 0;

bool same_day(const ZonedTime& a, const ZonedTime& b) {
    return a.year == b.year && a.month == b.month && a.day == b.day;
}

bool is_weekend(const ZonedTime& z) {
    return z.weekday == 0 || z.weekday == 6;
}

// Catches whatever the run throws, because an exception leaving a thread's function ends the
// process, and so the count is lowered after a failure too.
void run_catch_up(const std::shared_ptr<DetachedWork>&) {
    set_thread_name("briefing-catchup");
    try {
        log_.info("catch-up: scheduled brief was missed; running now");
        run_daily_briefing_now();
    } catch (...) {
        log_.exception("catch-up briefing failed");
    }
    {
        std::lock_guard lock(catch_up_mutex);
        --catch_ups_running;
    }
    catch_up_done.notify_all();
}

} // namespace

std::optional<ZonedTime> scheduled_today(std::optional<TimePoint> now) {
    const BriefingSchedule schedule = read_briefing_schedule();
    const ZonedTime today = to_zone(now.value_or(scheduler_clock().now()), SCHEDULER_TIMEZONE);
    if (!schedule.enabled) return std::nullopt; // paused: no briefing day
    if (schedule.weekdays_only && is_weekend(today)) return std::nullopt;
    // Resolved through the zone, so that a time skipped by a clock change agrees with the
    // daily trigger (the moment of the change).
    return to_zone(zone_instant(SCHEDULER_TIMEZONE, today.year, today.month, today.day,
                                schedule.hour, schedule.minute),
                   SCHEDULER_TIMEZONE);
}

BriefingHealth health(std::optional<TimePoint> now) {
    const TimePoint at = now.value_or(scheduler_clock().now());
    const ZonedTime today = to_zone(at, SCHEDULER_TIMEZONE);

    BriefingHealth h;
    h.scheduled_at = scheduled_today(at);
    if (const auto run = latest_briefing_run()) {
        if (const auto started = parse_db_timestamp(run->started_at))
            h.last_run_at = to_zone(*started, SCHEDULER_TIMEZONE);
        h.last_run_error = run->error;
    }

    // Compares calendar dates in the scheduler's zone, so a run late yesterday evening does not
    // count. A run today outranks the schedule, even if it ended in an error or today is no
    // briefing day.
    const bool ran_today = h.last_run_at && same_day(*h.last_run_at, today);
    // With a 7:30 schedule and the 90-minute grace, 7:29 is "scheduled", 7:30 to 8:59 is "pending"
    // and 9:00 is already "missed".
    if (ran_today)
        h.state = "ran";
    else if (!h.scheduled_at)
        h.state = "not_scheduled_today";
    else if (at < h.scheduled_at->instant)
        h.state = "scheduled";
    else if (at < h.scheduled_at->instant + PENDING_GRACE)
        h.state = "pending";
    else
        h.state = "missed";
    // "missed" implies that `scheduled_at` is set, so the state must be tested first. A 7:30
    // briefing can be caught up from 9:00 to 13:30 inclusive.
    h.can_catch_up = h.state == "missed" && at - h.scheduled_at->instant <= CATCHUP_WINDOW;
    return h;
}

std::string format_next_fire_short(TimePoint t) {
    const ZonedTime z = to_zone(t, SCHEDULER_TIMEZONE);
    // Hours 0 and 12 both show as 12; 13 becomes 1.
    const int hour12 = z.hour % 12 == 0 ? 12 : z.hour % 12;
    char text[32];
    std::snprintf(text, sizeof text, "%s %d:%02d %s", weekday_abbreviation(z.weekday), hour12,
                  z.minute, z.hour < 12 ? "AM" : "PM");
    return text;
}

bool maybe_catch_up_briefing() noexcept {
    try {
        if (get_settings()->enabled_accounts().empty()) return false;
        if (!health().can_catch_up) return false;
        {
            // Counted before the thread exists, so a waiter cannot see zero while the thread is
            // still starting.
            std::lock_guard lock(catch_up_mutex);
            ++catch_ups_running;
        }
        try {
            std::thread(run_catch_up, std::make_shared<DetachedWork>()).detach();
        } catch (...) {
            // No thread will lower the count now; left raised, it would block `wait_for_catch_up`
            // forever.
            std::lock_guard lock(catch_up_mutex);
            --catch_ups_running;
            throw;
        }
        return true;
    } catch (...) {
        log_.exception("catch-up check failed");
        return false;
    }
}

void wait_for_catch_up() {
    std::unique_lock lock(catch_up_mutex);
    catch_up_done.wait(lock, [] { return catch_ups_running == 0; });
}

} // namespace backend
