// Today's briefing state from the schedule and the latest run, on Pacific clocks, and the
// texts the dashboard shows for the next fire.
#include "briefing_health.h"
#include "database.h"
#include "runtime_settings.h"
#include "scheduler.h"
#include "support/app_home.h"
#include "support/manual_clock.h"

#include <gtest/gtest.h>

using namespace backend;
using namespace support;
using namespace std::chrono_literals;
using testsupport::ManualClock;
using testsupport::pacific;
using testsupport::ProcessClockOverride;

namespace {

class BriefingHealthTest : public ::testing::Test {
  protected:
    void SetUp() override { init_db(); }

    // A run of any account started at `t`.
    void run_at(TimePoint t, const std::string& trigger = "manual") {
        clock.set(t);
        insert_briefing_run("work", trigger);
    }

    testsupport::TempAppHome home;
    ManualClock clock{pacific(2026, 3, 1, 12, 0)};
    ProcessClockOverride clock_override{clock};
};

std::string iso_or_null(const std::optional<ZonedTime>& z) {
    return z ? iso_format_offset(*z) : "null";
}

TEST_F(BriefingHealthTest, StatesThroughAWeekdayMorning) {
    // Schedule 07:00 on weekdays (the defaults); Monday 2 March 2026, no run today.
    const struct {
        TimePoint now;
        std::string state;
        bool can_catch_up;
    } cases[] = {
        {pacific(2026, 3, 2, 6, 59), "scheduled", false},
        {pacific(2026, 3, 2, 7, 0), "pending", false},
        {pacific(2026, 3, 2, 8, 29), "pending", false},
        {pacific(2026, 3, 2, 8, 30), "missed", true},
        {pacific(2026, 3, 2, 13, 0), "missed", true},
        {pacific(2026, 3, 2, 13, 1), "missed", false},
        {pacific(2026, 3, 2, 23, 59), "missed", false},
    };
    for (const auto& c : cases) {
        const BriefingHealth h = health(c.now);
        EXPECT_EQ(h.state, c.state) << iso_format_utc(c.now);
        EXPECT_EQ(h.can_catch_up, c.can_catch_up) << iso_format_utc(c.now);
        EXPECT_EQ(iso_or_null(h.scheduled_at), "2026-03-02T07:00:00-08:00");
        EXPECT_FALSE(h.last_run_at);
    }
}

TEST_F(BriefingHealthTest, AnyRunTodayCountsAndOnlyOnPacificDates) {
    // A failed manual run at 06:10 Monday: the day counts as ran, even before the time.
    run_at(pacific(2026, 3, 2, 6, 10) + 250000us);
    BriefingHealth h = health(pacific(2026, 3, 2, 6, 30));
    EXPECT_EQ(h.state, "ran");
    EXPECT_EQ(iso_or_null(h.last_run_at), "2026-03-02T06:10:00.250000-08:00");
    EXPECT_FALSE(h.can_catch_up);

    // 06:30 UTC on Tuesday is 22:30 Monday in Pacific time: not a run of Tuesday.
    clock.set(*parse_db_timestamp("2026-03-03 06:30:00"));
    insert_briefing_run("home", "scheduled");
    h = health(pacific(2026, 3, 3, 9, 0));
    EXPECT_EQ(h.state, "missed");
    EXPECT_TRUE(h.can_catch_up);
    EXPECT_EQ(iso_or_null(h.last_run_at), "2026-03-02T22:30:00-08:00");

    // Saturday with weekdays only: nothing scheduled, until a manual run makes it "ran".
    h = health(pacific(2026, 3, 7, 10, 0));
    EXPECT_EQ(h.state, "not_scheduled_today");
    EXPECT_FALSE(h.scheduled_at);
    EXPECT_FALSE(h.can_catch_up);
    run_at(pacific(2026, 3, 7, 10, 5));
    h = health(pacific(2026, 3, 7, 10, 6));
    EXPECT_EQ(h.state, "ran");
    EXPECT_FALSE(h.scheduled_at);
}

TEST_F(BriefingHealthTest, FollowsTheStoredScheduleAndClockChanges) {
    save_runtime_settings(
        {{"briefing_hour", 6}, {"briefing_minute", 45}, {"briefing_weekdays_only", false}});
    BriefingHealth h = health(pacific(2026, 3, 8, 7, 0)); // spring-forward Sunday
    EXPECT_EQ(iso_or_null(h.scheduled_at), "2026-03-08T06:45:00-07:00");
    EXPECT_EQ(h.state, "pending");
    h = health(pacific(2026, 11, 1, 8, 15)); // fall-back Sunday
    EXPECT_EQ(iso_or_null(h.scheduled_at), "2026-11-01T06:45:00-08:00");
    EXPECT_EQ(h.state, "missed");

    // A value edited by hand into something unusable reads as its default.
    save_runtime_settings(
        {{"briefing_hour", 99}, {"briefing_minute", "x"}, {"briefing_weekdays_only", nullptr}});
    EXPECT_EQ(iso_or_null(scheduled_today(pacific(2026, 3, 2, 5, 0))), "2026-03-02T07:00:00-08:00");
    EXPECT_FALSE(scheduled_today(pacific(2026, 3, 1, 5, 0))) << "Sunday, weekdays only";
    // Without `now`, the scheduler's clock decides what today is.
    clock.set(pacific(2026, 3, 3, 5, 0));
    EXPECT_EQ(iso_or_null(scheduled_today()), "2026-03-03T07:00:00-08:00");
    EXPECT_EQ(health().state, "scheduled");
}

TEST(BriefingHealthTexts, NextFireTexts) {
    const struct {
        TimePoint t;
        std::string short_text, long_text;
    } cases[] = {
        {pacific(2026, 3, 3, 7, 30), "Tue 7:30 AM", "Tuesday 07:30 AM"},
        {pacific(2026, 3, 9, 12, 5), "Mon 12:05 PM", "Monday 12:05 PM"},
        {pacific(2026, 3, 4, 0, 0), "Wed 12:00 AM", "Wednesday 12:00 AM"},
        {pacific(2026, 3, 7, 23, 59), "Sat 11:59 PM", "Saturday 11:59 PM"},
        {pacific(2026, 3, 8, 9, 0), "Sun 9:00 AM", "Sunday 09:00 AM"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_next_fire_short(c.t), c.short_text);
        EXPECT_EQ(format_next_fire_long(c.t), c.long_text);
    }
}

} // namespace
