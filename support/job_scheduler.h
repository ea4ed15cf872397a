#pragma once
// A small job scheduler: calendar triggers (days of the week at a wall-clock time of a zone)
// and interval triggers, a grace time for fires noticed late (a busy process, a machine that
// slept), coalescing of missed fires, and a cap on running instances per job. A dispatcher
// thread waits for the next fire on an injected clock; each run gets a thread of its own, and
// a job that throws is logged and changes nothing else.
#include "support/clock.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace support {

// When a job fires.
class Trigger {
  public:
    virtual ~Trigger() = default;
    // The first fire time after `t` (at `t` or later when `inclusive`), or nothing when the
    // trigger never fires again.
    virtual std::optional<TimePoint> next_fire(TimePoint t, bool inclusive) const = 0;
};

// Fires on chosen days of the week at a wall-clock time of a zone. A time the zone skips when
// its clocks spring forward fires at the moment of the change; a time its clocks show twice
// when they fall back fires once, at the first occurrence.
class CalendarTrigger final : public Trigger {
  public:
    // Bit 0 is Monday … bit 6 Sunday.
    static constexpr unsigned MON_FRI = 0x1f;
    static constexpr unsigned MON_SUN = 0x7f;

    // Throws std::invalid_argument for a field out of range or no day, std::runtime_error for
    // an unknown zone.
    CalendarTrigger(std::string zone, unsigned weekdays, int hour, int minute, int second = 0);
    std::optional<TimePoint> next_fire(TimePoint t, bool inclusive) const override;

  private:
    std::string zone_;
    unsigned weekdays_;
    int hour_, minute_, second_;
};

// Fires every `interval` counted from `start`; the first time at start + interval.
class IntervalTrigger final : public Trigger {
  public:
    IntervalTrigger(std::chrono::microseconds interval, TimePoint start);
    std::optional<TimePoint> next_fire(TimePoint t, bool inclusive) const override;

  private:
    std::chrono::microseconds interval_;
    TimePoint start_;
};

struct JobOptions {
    // A fire noticed later than this after its time is dropped.
    std::chrono::seconds misfire_grace{3600};
    // Several fires missed at once run only once (the latest).
    bool coalesce = true;
    // A fire that comes while this many runs of the job are still going is skipped.
    int max_instances = 1;
};

class JobScheduler {
  public:
    using Job = std::function<void()>;

    // `clock` must outlive the scheduler and its runs.
    explicit JobScheduler(const Clock& clock);
    ~JobScheduler(); // shuts down without waiting for running jobs
    JobScheduler(const JobScheduler&) = delete;
    JobScheduler& operator=(const JobScheduler&) = delete;

    // Adds a job, replacing any job of the same id; its first fire is the trigger's first
    // time from now on.
    void add_job(const std::string& id, Job job, std::shared_ptr<const Trigger> trigger,
                 JobOptions options = {});
    // Gives the job a new trigger; its next fire is the trigger's first time from now on.
    // False when there is no such job.
    bool reschedule_job(const std::string& id, std::shared_ptr<const Trigger> trigger);
    bool has_job(const std::string& id) const;
    std::vector<std::string> job_ids() const; // in the order they were first added
    std::optional<TimePoint> next_fire_time(const std::string& id) const;
    int running_instances(const std::string& id) const;

    // Starts the dispatcher thread. Idempotent.
    void start();
    // Stops dispatching. With `wait`, also waits for the running jobs; without it, they go on
    // on their own threads and no new run starts. Idempotent.
    void shutdown(bool wait);
    bool started() const;

    // Starts every fire that is due by the clock now, by the rules above, and returns the
    // next fire time of any job. The dispatcher thread calls this; tests that step a clock
    // by hand may call it instead of starting the thread.
    std::optional<TimePoint> run_due();
    // Waits until no job is running.
    void wait_idle() const;

  private:
    struct Shared;
    void dispatch_loop();
    std::shared_ptr<Shared> shared_; // shared with the run threads, which may outlive this
    std::thread dispatcher_;
};

} // namespace support
