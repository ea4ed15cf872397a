#include "support/job_scheduler.h"

#include "support/background.h"
#include "support/logging.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace support {
namespace {

Logger log_("support.job_scheduler");

constexpr auto DAY = std::chrono::hours(24);
// Without any job the dispatcher still looks at the clock now and then.
constexpr auto IDLE_WAIT = std::chrono::hours(1);
// Enough to find the next chosen weekday from any day, with room for a skipped time.
constexpr int CALENDAR_SEARCH_DAYS = 9;

// "1:30:00" for a lateness, as the log shows it.
std::string format_lateness(std::chrono::microseconds late) {
    const long long total = std::chrono::duration_cast<std::chrono::seconds>(late).count();
    return fmt::format("{}:{:02}:{:02}", total / 3600, total / 60 % 60, total % 60);
}

} // namespace

// ---- triggers ----

CalendarTrigger::CalendarTrigger(std::string zone, unsigned weekdays, int hour, int minute,
                                 int second)
    : zone_(std::move(zone)), weekdays_(weekdays & MON_SUN), hour_(hour), minute_(minute),
      second_(second) {
    if (weekdays_ == 0) throw std::invalid_argument("a calendar trigger needs at least one day");
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
        throw std::invalid_argument("time of day out of range");
    to_zone(TimePoint{}, zone_); // an unknown zone fails here, not at the first fire
}

std::optional<TimePoint> CalendarTrigger::next_fire(TimePoint t, bool inclusive) const {
    // Walk the zone's calendar days from the day `t` falls on. Each day is resolved on its own
    // so that a clock change between two fires moves nothing: the wall-clock time stays.
    const ZonedTime start = to_zone(t, zone_);
    TimePoint noon = zone_instant(zone_, start.year, start.month, start.day, 12, 0);
    for (int i = 0; i < CALENDAR_SEARCH_DAYS; ++i, noon += DAY) {
        const ZonedTime day = to_zone(noon, zone_);
        const unsigned bit = 1u << ((day.weekday + 6) % 7); // Monday is bit 0
        if (!(weekdays_ & bit)) continue;
        const TimePoint fire =
            zone_instant(zone_, day.year, day.month, day.day, hour_, minute_, second_);
        if (fire > t || (inclusive && fire == t)) return fire;
    }
    return std::nullopt;
}

IntervalTrigger::IntervalTrigger(std::chrono::microseconds interval, TimePoint start)
    : interval_(interval), start_(start) {
    if (interval <= std::chrono::microseconds::zero())
        throw std::invalid_argument("an interval trigger needs a positive interval");
}

std::optional<TimePoint> IntervalTrigger::next_fire(TimePoint t, bool inclusive) const {
    const TimePoint first = start_ + interval_;
    if (t < first || (inclusive && t == first)) return first;
    auto steps = (t - first) / interval_;
    TimePoint fire = first + steps * interval_;
    if (fire < t || (fire == t && !inclusive)) fire += interval_;
    return fire;
}

// ---- scheduler ----

struct JobScheduler::Shared {
    explicit Shared(const Clock& c) : clock(c) {}

    struct Entry {
        Job job;
        std::shared_ptr<const Trigger> trigger;
        JobOptions options;
        std::optional<TimePoint> next_run;
    };

    const Clock& clock;
    mutable std::mutex mutex;
    std::condition_variable wake;         // the dispatcher: jobs changed, or stop
    mutable std::condition_variable idle; // a run finished
    std::vector<std::string> order;
    std::map<std::string, Entry> jobs;
    std::map<std::string, int> running; // runs going on, by job id
    int running_total = 0;
    bool stopping = false;
    bool started = false;
};

JobScheduler::JobScheduler(const Clock& clock) : shared_(std::make_shared<Shared>(clock)) {}

JobScheduler::~JobScheduler() {
    shutdown(false);
}

void JobScheduler::add_job(const std::string& id, Job job, std::shared_ptr<const Trigger> trigger,
                           JobOptions options) {
    const TimePoint now = shared_->clock.now();
    const auto next = trigger->next_fire(now, true);
    {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->jobs.count(id)) shared_->order.push_back(id);
        shared_->jobs[id] = Shared::Entry{std::move(job), std::move(trigger), options, next};
    }
    shared_->wake.notify_all();
}

bool JobScheduler::reschedule_job(const std::string& id, std::shared_ptr<const Trigger> trigger) {
    const TimePoint now = shared_->clock.now();
    const auto next = trigger->next_fire(now, true);
    {
        std::lock_guard lock(shared_->mutex);
        const auto it = shared_->jobs.find(id);
        if (it == shared_->jobs.end()) return false;
        it->second.trigger = std::move(trigger);
        it->second.next_run = next;
    }
    shared_->wake.notify_all();
    return true;
}

bool JobScheduler::has_job(const std::string& id) const {
    std::lock_guard lock(shared_->mutex);
    return shared_->jobs.count(id) > 0;
}

std::vector<std::string> JobScheduler::job_ids() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->order;
}

std::optional<TimePoint> JobScheduler::next_fire_time(const std::string& id) const {
    std::lock_guard lock(shared_->mutex);
    const auto it = shared_->jobs.find(id);
    if (it == shared_->jobs.end()) return std::nullopt;
    return it->second.next_run;
}

int JobScheduler::running_instances(const std::string& id) const {
    std::lock_guard lock(shared_->mutex);
    const auto it = shared_->running.find(id);
    return it == shared_->running.end() ? 0 : it->second;
}

void JobScheduler::start() {
    std::lock_guard lock(shared_->mutex);
    if (shared_->started || shared_->stopping) return;
    shared_->started = true;
    dispatcher_ = std::thread([this] { dispatch_loop(); });
}

bool JobScheduler::started() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->started && !shared_->stopping;
}

void JobScheduler::shutdown(bool wait) {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
    }
    shared_->wake.notify_all();
    if (dispatcher_.joinable()) dispatcher_.join();
    if (wait) wait_idle();
}

void JobScheduler::wait_idle() const {
    std::unique_lock lock(shared_->mutex);
    shared_->idle.wait(lock, [this] { return shared_->running_total == 0; });
}

void JobScheduler::dispatch_loop() {
    set_thread_name("scheduler");
    std::unique_lock lock(shared_->mutex);
    while (!shared_->stopping) {
        lock.unlock();
        const auto next = run_due();
        lock.lock();
        if (shared_->stopping) break;
        const TimePoint now = shared_->clock.now();
        TimePoint deadline = next ? *next : now + IDLE_WAIT;
        // A job added or moved meanwhile wakes the loop through `wake`.
        if (deadline > now) shared_->clock.wait_until(lock, shared_->wake, deadline);
    }
}

std::optional<TimePoint> JobScheduler::run_due() {
    struct Launch {
        std::string id;
        Job job;
    };
    std::vector<Launch> launches;
    std::optional<TimePoint> earliest;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->stopping) return std::nullopt;
        const TimePoint now = shared_->clock.now();
        for (const auto& id : shared_->order) {
            auto& entry = shared_->jobs.at(id);
            std::vector<TimePoint> due;
            while (entry.next_run && *entry.next_run <= now) {
                due.push_back(*entry.next_run);
                entry.next_run = entry.trigger->next_fire(*entry.next_run, false);
            }
            if (entry.next_run && (!earliest || *entry.next_run < *earliest))
                earliest = entry.next_run;
            if (due.empty()) continue;
            if (entry.options.coalesce) due.erase(due.begin(), due.end() - 1);
            for (const TimePoint fire : due) {
                if (now - fire > entry.options.misfire_grace) {
                    log_.warning("Run time of job \"{}\" was missed by {}", id,
                                 format_lateness(now - fire));
                    continue;
                }
                int& running = shared_->running[id];
                if (running >= entry.options.max_instances) {
                    log_.warning("Execution of job \"{}\" skipped: maximum number of running "
                                 "instances reached ({})",
                                 id, entry.options.max_instances);
                    continue;
                }
                ++running;
                ++shared_->running_total;
                launches.push_back({id, entry.job});
            }
        }
    }
    for (auto& launch : launches) {
        // The run thread owns what it needs, so it may outlive a scheduler shut down without
        // waiting.
        auto counted = std::make_shared<DetachedWork>();
        std::thread([shared = shared_, id = launch.id, job = std::move(launch.job),
                     counted = std::move(counted)]() mutable {
            set_thread_name("job-" + id);
            try {
                job();
            } catch (const std::exception&) {
                log_.exception("Job \"{}\" raised an exception", id);
            } catch (...) {
                log_.error("Job \"{}\" raised an exception", id);
            }
            job = nullptr; // its captures go before the run counts as finished
            {
                std::lock_guard lock(shared->mutex);
                --shared->running[id];
                --shared->running_total;
            }
            shared->idle.notify_all();
            counted.reset();
        }).detach();
    }
    return earliest;
}

} // namespace support
