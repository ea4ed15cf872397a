// The job scheduler on a hand-moved clock: calendar days across both clock changes of the
// Pacific zone, misfire grace, coalescing, one running instance, failing jobs, shutdown.
#include "support/background.h"
#include "support/job_scheduler.h"
#include "support/logging.h"
#include "support/manual_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

using namespace support;
using testsupport::ManualClock;
using testsupport::pacific;
using namespace std::chrono_literals;

namespace {

constexpr const char* LA = "America/Los_Angeles";

// "2026-03-08 03:00 -07:00": a moment as Pacific clocks show it, with the offset in hours.
std::string pacific_text(TimePoint t) {
    const ZonedTime z = to_zone(t, LA);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d %+03lld:00", z.year, z.month, z.day,
                  z.hour, z.minute, static_cast<long long>(z.utc_offset.count() / 3600));
    return text;
}

std::shared_ptr<const CalendarTrigger> daily(unsigned days, int hour, int minute) {
    return std::make_shared<CalendarTrigger>(LA, days, hour, minute);
}

// Runs the scheduler on a clock stepped by `step` from `from` to `to`, and returns the Pacific
// times at which the job ran.
std::vector<std::string> fires_between(std::shared_ptr<const Trigger> trigger, TimePoint from,
                                       TimePoint to, std::chrono::minutes step = 5min) {
    ManualClock clock(from);
    JobScheduler scheduler(clock);
    std::mutex mutex;
    std::vector<std::string> fired;
    scheduler.add_job(
        "job",
        [&] {
            std::lock_guard lock(mutex);
            fired.push_back(pacific_text(clock.now()));
        },
        std::move(trigger));
    while (clock.now() < to) {
        clock.advance(step);
        scheduler.run_due();
        scheduler.wait_idle();
    }
    return fired;
}

// A job that blocks until released, counting its runs.
struct BlockingJob {
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::function<void()> job() {
        return [this] {
            ++started;
            released.wait();
            ++finished;
        };
    }
};

} // namespace

TEST(CalendarTrigger, NextFireOnChosenDays) {
    const struct {
        const char* name;
        unsigned days;
        TimePoint from;
        bool inclusive;
        std::string expected;
    } cases[] = {
        {"friday after the time goes to monday", CalendarTrigger::MON_FRI,
         pacific(2026, 3, 6, 8, 0), false, "2026-03-09 07:00 -07:00"},
        {"saturday goes to monday", CalendarTrigger::MON_FRI, pacific(2026, 3, 7, 6, 0), false,
         "2026-03-09 07:00 -07:00"},
        {"every day includes sunday", CalendarTrigger::MON_SUN, pacific(2026, 3, 7, 8, 0), false,
         "2026-03-08 07:00 -07:00"},
        {"a minute before", CalendarTrigger::MON_FRI, pacific(2026, 3, 2, 6, 59), false,
         "2026-03-02 07:00 -08:00"},
        {"at the time, inclusive", CalendarTrigger::MON_FRI, pacific(2026, 3, 2, 7, 0), true,
         "2026-03-02 07:00 -08:00"},
        {"at the time, exclusive", CalendarTrigger::MON_FRI, pacific(2026, 3, 2, 7, 0), false,
         "2026-03-03 07:00 -08:00"},
        {"year end", CalendarTrigger::MON_FRI, pacific(2026, 12, 31, 9, 0), false,
         "2027-01-01 07:00 -08:00"},
    };
    for (const auto& c : cases) {
        const auto next = daily(c.days, 7, 0)->next_fire(c.from, c.inclusive);
        ASSERT_TRUE(next) << c.name;
        EXPECT_EQ(pacific_text(*next), c.expected) << c.name;
    }
}

TEST(CalendarTrigger, ClockChangesKeepTheWallClockTime) {
    // 2026: clocks spring forward at 02:00 on 8 March and fall back at 02:00 on 1 November.
    const struct {
        const char* name;
        int hour, minute;
        TimePoint from;
        std::vector<std::string> expected; // the next three fires
    } cases[] = {
        {"07:00 across spring-forward",
         7,
         0,
         pacific(2026, 3, 7, 8, 0),
         {"2026-03-08 07:00 -07:00", "2026-03-09 07:00 -07:00", "2026-03-10 07:00 -07:00"}},
        {"07:00 across fall-back",
         7,
         0,
         pacific(2026, 10, 31, 8, 0),
         {"2026-11-01 07:00 -08:00", "2026-11-02 07:00 -08:00", "2026-11-03 07:00 -08:00"}},
        {"a skipped time fires at the change",
         2,
         30,
         pacific(2026, 3, 7, 3, 0),
         {"2026-03-08 03:00 -07:00", "2026-03-09 02:30 -07:00", "2026-03-10 02:30 -07:00"}},
        {"a repeated time fires once, at the first",
         1,
         30,
         pacific(2026, 10, 31, 3, 0),
         {"2026-11-01 01:30 -07:00", "2026-11-02 01:30 -08:00", "2026-11-03 01:30 -08:00"}},
    };
    for (const auto& c : cases) {
        const auto trigger = daily(CalendarTrigger::MON_SUN, c.hour, c.minute);
        std::vector<std::string> fires;
        TimePoint t = c.from;
        for (int i = 0; i < 3; ++i) {
            const auto next = trigger->next_fire(t, false);
            ASSERT_TRUE(next) << c.name;
            fires.push_back(pacific_text(*next));
            t = *next;
        }
        EXPECT_EQ(fires, c.expected) << c.name;
    }
}

TEST(CalendarTrigger, RefusesWhatCanNeverFire) {
    EXPECT_THROW(CalendarTrigger(LA, 0, 7, 0), std::invalid_argument);
    EXPECT_THROW(CalendarTrigger(LA, CalendarTrigger::MON_FRI, 24, 0), std::invalid_argument);
    EXPECT_THROW(CalendarTrigger(LA, CalendarTrigger::MON_FRI, 7, 60), std::invalid_argument);
    EXPECT_THROW(CalendarTrigger("Mars/Olympus_Mons", CalendarTrigger::MON_FRI, 7, 0),
                 std::runtime_error);
}

TEST(IntervalTrigger, FirstFireOneIntervalAfterTheStart) {
    const TimePoint start = pacific(2026, 3, 2, 9, 0);
    const IntervalTrigger every6h(6h, start);
    EXPECT_EQ(every6h.next_fire(start, true), start + 6h);
    EXPECT_EQ(every6h.next_fire(start + 6h, true), start + 6h);
    EXPECT_EQ(every6h.next_fire(start + 6h, false), start + 12h);
    EXPECT_EQ(every6h.next_fire(start + 13h, false), start + 18h);
}

TEST(JobScheduler, SimulatedWeeksFireOncePerDayAtTheLocalTime) {
    const struct {
        const char* name;
        unsigned days;
        int hour, minute;
        TimePoint from, to;
        std::vector<std::string> expected;
    } cases[] = {
        {"spring-forward week, every day at 07:00",
         CalendarTrigger::MON_SUN,
         7,
         0,
         pacific(2026, 3, 2, 0, 0),
         pacific(2026, 3, 9, 0, 0),
         {"2026-03-02 07:00 -08:00", "2026-03-03 07:00 -08:00", "2026-03-04 07:00 -08:00",
          "2026-03-05 07:00 -08:00", "2026-03-06 07:00 -08:00", "2026-03-07 07:00 -08:00",
          "2026-03-08 07:00 -07:00"}},
        {"fall-back week, weekdays at 07:30",
         CalendarTrigger::MON_FRI,
         7,
         30,
         pacific(2026, 10, 28, 0, 0),
         pacific(2026, 11, 4, 0, 0),
         {"2026-10-28 07:30 -07:00", "2026-10-29 07:30 -07:00", "2026-10-30 07:30 -07:00",
          "2026-11-02 07:30 -08:00", "2026-11-03 07:30 -08:00"}},
        {"the skipped 02:30 of spring-forward day",
         CalendarTrigger::MON_SUN,
         2,
         30,
         pacific(2026, 3, 7, 12, 0),
         pacific(2026, 3, 9, 12, 0),
         {"2026-03-08 03:00 -07:00", "2026-03-09 02:30 -07:00"}},
        {"the twice-shown 01:30 of fall-back day",
         CalendarTrigger::MON_SUN,
         1,
         30,
         pacific(2026, 10, 31, 12, 0),
         pacific(2026, 11, 2, 12, 0),
         {"2026-11-01 01:30 -07:00", "2026-11-02 01:30 -08:00"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fires_between(daily(c.days, c.hour, c.minute), c.from, c.to), c.expected)
            << c.name;
}

TEST(JobScheduler, LateFiresRunWithinTheGraceAndAreDroppedAfterIt) {
    const struct {
        const char* name;
        std::chrono::minutes late;
        int runs;
    } cases[] = {{"40 minutes late", 40min, 1},
                 {"exactly an hour", 60min, 1},
                 {"90 minutes late", 90min, 0}};
    for (const auto& c : cases) {
        ManualClock clock(pacific(2026, 3, 2, 6, 0));
        JobScheduler scheduler(clock);
        std::atomic<int> runs{0};
        scheduler.add_job("brief", [&] { ++runs; }, daily(CalendarTrigger::MON_FRI, 7, 0),
                          {.misfire_grace = 3600s});
        clock.set(pacific(2026, 3, 2, 7, 0) + c.late); // the machine slept through 07:00
        LogCapture log;
        scheduler.run_due();
        scheduler.wait_idle();
        EXPECT_EQ(runs, c.runs) << c.name;
        EXPECT_EQ(log.contains("was missed by"), c.runs == 0) << c.name;
        EXPECT_EQ(pacific_text(*scheduler.next_fire_time("brief")), "2026-03-03 07:00 -08:00")
            << c.name;
    }
}

TEST(JobScheduler, MissedFiresCoalesceIntoOneRun) {
    for (const bool coalesce : {true, false}) {
        ManualClock clock(pacific(2026, 3, 2, 9, 0));
        JobScheduler scheduler(clock);
        std::atomic<int> runs{0};
        scheduler.add_job("every10", [&] { ++runs; },
                          std::make_shared<IntervalTrigger>(10min, clock.now()),
                          {.misfire_grace = 3600s, .coalesce = coalesce, .max_instances = 5});
        clock.advance(35min); // fires at +10, +20 and +30 were missed
        scheduler.run_due();
        scheduler.wait_idle();
        EXPECT_EQ(runs, coalesce ? 1 : 3) << "coalesce " << coalesce;
        EXPECT_EQ(scheduler.next_fire_time("every10"), clock.now() + 5min);
    }

    // Two mornings slept through and the third noticed late, within the grace: one run.
    ManualClock clock(pacific(2026, 3, 2, 6, 0));
    JobScheduler scheduler(clock);
    std::atomic<int> runs{0};
    scheduler.add_job(
        "brief", [&] { ++runs; }, daily(CalendarTrigger::MON_FRI, 7, 0));
    clock.set(pacific(2026, 3, 4, 7, 20));
    scheduler.run_due();
    scheduler.wait_idle();
    EXPECT_EQ(runs, 1);
}

TEST(JobScheduler, AFireWhileTheJobRunsIsSkipped) {
    ManualClock clock(pacific(2026, 3, 2, 9, 0));
    JobScheduler scheduler(clock);
    BlockingJob slow;
    scheduler.add_job("slow", slow.job(), std::make_shared<IntervalTrigger>(1h, clock.now()));

    clock.advance(1h);
    scheduler.run_due();
    clock.advance(1h); // the second fire comes while the first run still goes on
    LogCapture log;
    scheduler.run_due();
    EXPECT_EQ(scheduler.running_instances("slow"), 1);
    EXPECT_TRUE(log.contains("maximum number of running instances reached (1)"));

    slow.release.set_value();
    scheduler.wait_idle();
    EXPECT_EQ(slow.started, 1);
    EXPECT_EQ(scheduler.running_instances("slow"), 0);
    clock.advance(1h);
    scheduler.run_due();
    scheduler.wait_idle();
    EXPECT_EQ(slow.started, 2);
}

TEST(JobScheduler, AJobThatThrowsIsLoggedAndTheSchedulerGoesOn) {
    ManualClock clock(pacific(2026, 3, 2, 9, 0));
    JobScheduler scheduler(clock);
    std::atomic<int> runs{0};
    std::atomic<int> other{0};
    scheduler.add_job(
        "flaky",
        [&] {
            ++runs;
            throw std::runtime_error("mailbox on fire");
        },
        std::make_shared<IntervalTrigger>(1h, clock.now()));
    scheduler.add_job(
        "other", [&] { ++other; }, std::make_shared<IntervalTrigger>(1h, clock.now()));
    LogCapture log;
    for (int i = 0; i < 3; ++i) {
        clock.advance(1h);
        scheduler.run_due();
        scheduler.wait_idle();
    }
    EXPECT_EQ(runs, 3);
    EXPECT_EQ(other, 3);
    EXPECT_TRUE(log.contains("Job \"flaky\" raised an exception"));
    EXPECT_TRUE(log.contains("mailbox on fire"));
}

TEST(JobScheduler, ShutdownDoesNotWaitForRunningJobs) {
    ManualClock clock(pacific(2026, 3, 2, 9, 0));
    BlockingJob slow;
    {
        JobScheduler scheduler(clock);
        scheduler.add_job("slow", slow.job(), std::make_shared<IntervalTrigger>(1h, clock.now()));
        scheduler.start();
        clock.advance(1h);
        while (slow.started == 0)
            std::this_thread::yield(); // the dispatcher picks it up
        scheduler.shutdown(false);
        EXPECT_FALSE(scheduler.started());
        EXPECT_EQ(slow.finished, 0) << "shutdown returned while the job still ran";
        EXPECT_TRUE(DetachedWork::busy()) << "the process must not leave through its destructors";
        clock.advance(1h);
        EXPECT_EQ(scheduler.run_due(), std::nullopt) << "nothing starts after shutdown";
    } // the scheduler is gone; its run goes on
    slow.release.set_value();
    while (DetachedWork::busy())
        std::this_thread::yield(); // counted until its thread is done with everything
    EXPECT_EQ(slow.finished, 1);
    EXPECT_EQ(slow.started, 1);
}

TEST(JobScheduler, TheDispatcherFiresOnItsOwnThread) {
    ManualClock clock(pacific(2026, 3, 2, 6, 0));
    JobScheduler scheduler(clock);
    std::promise<TimePoint> fired;
    std::once_flag once;
    scheduler.add_job(
        "brief", [&] { std::call_once(once, [&] { fired.set_value(clock.now()); }); },
        daily(CalendarTrigger::MON_FRI, 7, 0));
    scheduler.start();
    scheduler.start(); // idempotent
    EXPECT_TRUE(scheduler.started());
    clock.set(pacific(2026, 3, 2, 7, 0));
    auto when = fired.get_future();
    ASSERT_EQ(when.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(when.get(), pacific(2026, 3, 2, 7, 0));
    scheduler.shutdown(true);
}

TEST(JobScheduler, JobsAreReplacedAndRescheduledById) {
    ManualClock clock(pacific(2026, 3, 2, 6, 0));
    JobScheduler scheduler(clock);
    std::atomic<int> first{0}, second{0};
    scheduler.add_job(
        "brief", [&] { ++first; }, daily(CalendarTrigger::MON_FRI, 7, 0));
    scheduler.add_job(
        "update", [] {}, std::make_shared<IntervalTrigger>(6h, clock.now()));
    scheduler.add_job(
        "brief", [&] { ++second; }, daily(CalendarTrigger::MON_FRI, 8, 0));
    EXPECT_EQ(scheduler.job_ids(), (std::vector<std::string>{"brief", "update"}));
    EXPECT_EQ(pacific_text(*scheduler.next_fire_time("brief")), "2026-03-02 08:00 -08:00");

    EXPECT_TRUE(scheduler.reschedule_job("brief", daily(CalendarTrigger::MON_FRI, 5, 30)));
    EXPECT_EQ(pacific_text(*scheduler.next_fire_time("brief")), "2026-03-03 05:30 -08:00")
        << "05:30 today has passed";
    EXPECT_FALSE(scheduler.reschedule_job("nope", daily(CalendarTrigger::MON_FRI, 7, 0)));
    EXPECT_FALSE(scheduler.has_job("nope"));
    EXPECT_EQ(scheduler.next_fire_time("nope"), std::nullopt);

    clock.set(pacific(2026, 3, 3, 5, 30));
    scheduler.run_due();
    scheduler.wait_idle();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
}
