#include "scheduler.h"

#include "briefing_insights.h"
#include "config.h"
#include "runtime_settings.h"
#include "updater.h"
#include "support/background.h"
#include "support/logging.h"
#include "support/timeutil.h"
#include "telemetry_init.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

using namespace support;

namespace backend {
namespace {

Logger log_("backend.scheduler");

std::mutex scheduler_mutex;
std::shared_ptr<JobScheduler> process_scheduler;
std::atomic<const Clock*> installed_clock{nullptr};

// Accounts whose scheduled briefing is going on: the scheduler never runs the daily job
// twice at once, but the catch-up and the wizard's first run call the routine on their own
// threads.
std::mutex scheduled_runs_mutex;
std::set<std::string> scheduled_runs;

class ScheduledRunClaim {
  public:
    explicit ScheduledRunClaim(const std::string& account_name) : account_name_(account_name) {
        std::lock_guard lock(scheduled_runs_mutex);
        claimed_ = scheduled_runs.insert(account_name).second;
    }
    ~ScheduledRunClaim() {
        if (!claimed_) return;
        std::lock_guard lock(scheduled_runs_mutex);
        scheduled_runs.erase(account_name_);
    }
    ScheduledRunClaim(const ScheduledRunClaim&) = delete;
    ScheduledRunClaim& operator=(const ScheduledRunClaim&) = delete;
    bool claimed() const { return claimed_; }

  private:
    std::string account_name_;
    bool claimed_ = false;
};

int setting_int(const ordered_json& settings, const char* key, int fallback, int min, int max) {
    const auto it = settings.find(key);
    if (it == settings.end() || !it->is_number_integer()) return fallback;
    const long long v = it->get<long long>();
    return v < min || v > max ? fallback : static_cast<int>(v);
}

bool setting_bool(const ordered_json& settings, const char* key, bool fallback) {
    const auto it = settings.find(key);
    return it != settings.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

void record_run(int index, bool ok, int msg_count, std::optional<telemetry::ErrorKind> kind) {
    try {
        track_safe_global(telemetry::BriefingRun({.triggered_by = telemetry::TriggeredBy::Scheduled,
                                                  .account_index = index,
                                                  .ok = ok,
                                                  .msg_count = msg_count,
                                                  .error_kind = kind}));
    } catch (const std::exception&) {
        log_.exception("telemetry track failed for BriefingRun");
    }
}

// The daily job's trigger while the briefing is paused.
class PausedTrigger final : public Trigger {
  public:
    std::optional<TimePoint> next_fire(TimePoint, bool) const override { return std::nullopt; }
};

void run_daily_briefing_job() {
    run_daily_briefing_now();
}

// The update check's times: every six hours from the start, and once a few minutes after it,
// so that a machine that is never up for six hours still learns of updates.
class UpdateCheckTrigger final : public Trigger {
  public:
    explicit UpdateCheckTrigger(TimePoint start)
        : every_(std::chrono::hours(UPDATE_CHECK_INTERVAL_HOURS), start),
          soon_(start + UPDATE_CHECK_FIRST_DELAY) {}
    std::optional<TimePoint> next_fire(TimePoint t, bool inclusive) const override {
        if (t < soon_ || (inclusive && t == soon_)) return soon_;
        return every_.next_fire(t, inclusive);
    }

  private:
    IntervalTrigger every_;
    TimePoint soon_;
};

// poll_native() in a packaged build, otherwise poll_and_stage(); both absorb their failures.
void run_update_job() noexcept {
    run_update_check();
}

} // namespace

BriefingSchedule read_briefing_schedule() {
    const ordered_json settings = load_runtime_settings();
    const BriefingSchedule defaults;
    return {setting_int(settings, "briefing_hour", defaults.hour, 0, 23),
            setting_int(settings, "briefing_minute", defaults.minute, 0, 59),
            setting_bool(settings, "briefing_weekdays_only", defaults.weekdays_only),
            setting_bool(settings, "briefing_enabled", defaults.enabled)};
}

void save_briefing_schedule(const BriefingSchedule& schedule) {
    save_runtime_settings({{"briefing_hour", schedule.hour},
                           {"briefing_minute", schedule.minute},
                           {"briefing_weekdays_only", schedule.weekdays_only},
                           {"briefing_enabled", schedule.enabled}});
}

std::shared_ptr<const Trigger> daily_trigger(const BriefingSchedule& schedule) {
    if (!schedule.enabled) return std::make_shared<PausedTrigger>();
    return std::make_shared<CalendarTrigger>(SCHEDULER_TIMEZONE,
                                             schedule.weekdays_only ? CalendarTrigger::MON_FRI
                                                                    : CalendarTrigger::MON_SUN,
                                             schedule.hour, schedule.minute, 0);
}

const Clock& scheduler_clock() {
    const Clock* clock = installed_clock.load(std::memory_order_acquire);
    return clock ? *clock : process_clock();
}

const Clock* set_scheduler_clock(const Clock* clock) {
    return installed_clock.exchange(clock, std::memory_order_acq_rel);
}

std::shared_ptr<JobScheduler> build_scheduler() {
    auto scheduler = std::make_shared<JobScheduler>(scheduler_clock());
    const JobOptions options{
        .misfire_grace = SCHEDULER_MISFIRE_GRACE, .coalesce = true, .max_instances = 1};
    scheduler->add_job(DAILY_BRIEFING_JOB_ID, run_daily_briefing_job,
                       daily_trigger(read_briefing_schedule()), options);
    scheduler->add_job(
        UPDATE_CHECK_JOB_ID, run_update_job,
        std::make_shared<UpdateCheckTrigger>(scheduler_clock().now()),
        options);

    std::shared_ptr<JobScheduler> previous;
    {
        std::lock_guard lock(scheduler_mutex);
        previous = std::exchange(process_scheduler, scheduler);
    }
    if (previous) previous->shutdown(false);
    return scheduler;
}

std::shared_ptr<JobScheduler> get_scheduler() {
    std::lock_guard lock(scheduler_mutex);
    return process_scheduler;
}

void reset_scheduler() {
    std::shared_ptr<JobScheduler> scheduler;
    {
        std::lock_guard lock(scheduler_mutex);
        scheduler = std::exchange(process_scheduler, nullptr);
    }
    if (scheduler) scheduler->shutdown(false);
}

std::vector<BriefingResult> run_daily_briefing_now() {
    const auto accounts = get_settings()->enabled_accounts();
    // Each account on a thread of its own (each has its own Gmail quota); the results, and so
    // the combined push, keep the configuration's order.
    std::vector<std::optional<BriefingResult>> slots(accounts.size());
    const auto run_one = [&](size_t i) {
        const AccountConfig& account = accounts[i];
        const int index = static_cast<int>(i);
        const ScheduledRunClaim claim(account.name);
        if (!claim.claimed()) {
            log_.warning("Scheduled briefing {} skipped: the previous one is still running",
                         account.name);
            return;
        }
        try {
            BriefingResult result = run_briefing(account, "scheduled", false);
            log_.info("Scheduled briefing {}: {} processed, {} action, {} personal", account.name,
                      result.messages_processed, result.action_needed, result.personal);
            record_run(index, true, result.messages_processed, std::nullopt);
            slots[i] = std::move(result);
        } catch (...) {
            log_.exception("Scheduled briefing failed for {}", account.name);
            BriefingResult failed;
            failed.account_name = account.name;
            std::string text;
            try {
                throw;
            } catch (const std::exception& e) {
                text = e.what();
            } catch (...) {
            }
            failed.error = text.empty() ? "briefing crashed" : text;
            record_run(index, false, 0, telemetry::ErrorKind::Unknown);
            slots[i] = std::move(failed);
        }
    };
    std::vector<std::thread> threads;
    for (size_t i = 1; i < accounts.size(); ++i)
        threads.emplace_back([&run_one, i] {
            set_thread_name("briefing-acct");
            run_one(i);
        });
    if (!accounts.empty()) run_one(0);
    for (auto& thread : threads)
        thread.join();

    std::vector<BriefingResult> results;
    for (auto& slot : slots)
        if (slot) results.push_back(std::move(*slot));
    if (!results.empty()) send_combined_notification(results);
    return results;
}

RebuiltJob rebuild_briefing_job() {
    const auto scheduler = get_scheduler();
    if (!scheduler) return {"scheduler not started yet"};
    const auto trigger = daily_trigger(read_briefing_schedule());
    if (!scheduler->reschedule_job(DAILY_BRIEFING_JOB_ID, trigger))
        scheduler->add_job(
            DAILY_BRIEFING_JOB_ID, run_daily_briefing_job, trigger,
            {.misfire_grace = SCHEDULER_MISFIRE_GRACE, .coalesce = true, .max_instances = 1});
    const auto next = scheduler->next_fire_time(DAILY_BRIEFING_JOB_ID);
    const std::string text = next ? format_next_fire_long(*next) : "\u2014";
    log_.info("Rebuilt daily_briefing job; next fire: {}", text);
    return {text};
}

std::optional<TimePoint> next_briefing_fire() {
    const auto scheduler = get_scheduler();
    if (!scheduler) return std::nullopt;
    return scheduler->next_fire_time(DAILY_BRIEFING_JOB_ID);
}

std::string format_next_fire_long(TimePoint t) {
    const ZonedTime z = to_zone(t, SCHEDULER_TIMEZONE);
    const int hour12 = z.hour % 12 == 0 ? 12 : z.hour % 12;
    char text[48];
    std::snprintf(text, sizeof text, "%s %02d:%02d %s", weekday_name(z.weekday), hour12, z.minute,
                  z.hour < 12 ? "AM" : "PM");
    return text;
}

} // namespace backend
