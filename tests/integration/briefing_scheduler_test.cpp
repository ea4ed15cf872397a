// The daily briefing on a simulated clock: the server's own scheduler fires it every morning
// of a week that crosses a clock change, a morning the machine slept through is reported as
// missed and caught up at the next start, and the schedule, health and wake routes answer
// over real HTTP.
#include "briefing_health.h"
#include "config.h"
#include "database.h"
#include "fakes/fake_ntfy.h"
#include "runtime_settings.h"
#include "scheduler.h"
#include "support/gmail_fixture.h"
#include "support/logging.h"
#include "support/manual_clock.h"
#include "support/running_app.h"

#include <gtest/gtest.h>

using namespace backend;
using namespace support;
using namespace std::chrono_literals;
using testsupport::FakeNtfy;
using testsupport::ManualClock;
using testsupport::pacific;
using testsupport::ProcessClockOverride;
using testsupport::RunningApp;
using testsupport::TempAppHome;
using Json = nlohmann::json;

namespace {

// Started runs as Pacific clocks show them: "2026-03-02 07:00 work scheduled".
std::vector<std::string> run_log() {
    // Ordering by id gives the order in which runs were recorded, so accounts briefed in the same
    // minute keep their sequence. Stored times are converted to Pacific time, which is why a 07:00
    // run reads 07:00 on both sides of the clock change although its UTC hour moves from 15 to 14.
    std::vector<std::string> lines;
    session_scope([&](Session& s) {
        auto q = s.query("SELECT started_at, account_name, triggered_by FROM briefing_runs "
                         "ORDER BY id");
        while (q.executeStep()) {
            const ZonedTime z =
                to_zone(*parse_db_timestamp(q.getColumn(0).getString()), "America/Los_Angeles");
            // The formatted text takes 16 characters plus the terminator, and snprintf cuts off
            // anything beyond the buffer.
            char when[32];
            std::snprintf(when, sizeof when, "%04d-%02d-%02d %02d:%02d", z.year, z.month, z.day,
                          z.hour, z.minute);
            lines.push_back(std::string(when) + " " + q.getColumn(1).getString() + " " +
                            q.getColumn(2).getString());
        }
    });
    return lines;
}

// Two enabled accounts without tokens: each run ends at once with an authorisation error,
// which is all the scheduler needs to be seen at work. "paused" is disabled.
class BriefingSchedulerTest : public ::testing::Test {
  protected:
    // Runs before each test on a new home. The accounts and the ntfy address are written first,
    // then the settings cache is cleared so that values held from an earlier test are not used,
    // and only then is the database set up. No briefing time is saved, so tests that set none get
    // the default of 07:00 on weekdays.
    void SetUp() override {
        home.set_accounts_yaml("accounts:\n"
                               "  - {name: work, email: work@example.org, enabled: true}\n"
                               "  - {name: paused, email: paused@example.org, enabled: false}\n"
                               "  - {name: home, email: home@example.org, enabled: true}\n");
        save_runtime_settings(
            {{"ntfy_topic", "nimbal-email-schedtest01"}, {"ntfy_base_url", ntfy.base_url()}});
        clear_settings_cache();
        init_db();
    }

    // Moves the clock to `until` in steps, letting the server's scheduler fire as it goes.
    void run_clock(TimePoint until, std::chrono::minutes step = 5min) {
        // Needs a running app, and the scheduler is fetched once, so the app must not be restarted
        // during the call. Does nothing if the clock has already reached the target.
        const auto scheduler = get_scheduler();
        while (clock.now() < until) {
            // The min stops the last step exactly at the target. Steps of 5 or 15 minutes from a
            // quarter hour land on 07:00 itself, so runs are logged at that minute.
            clock.set(std::min(clock.now() + step, until));
            scheduler->run_due();
            // Waiting here keeps the clock still until the fired jobs are done; otherwise a run
            // could record a later start time.
            scheduler->wait_idle();
        }
    }

    Json health_now() const { return Json::parse(app->get("/api/briefing/health").body); }

    // Order matters: members are destroyed in reverse, so the app stops while the clock override,
    // the fake server and the home still exist.
    TempAppHome home;
    FakeNtfy ntfy;
    ManualClock clock{pacific(2026, 3, 2, 0, 0)}; // Monday
    ProcessClockOverride clock_override{clock};
    // Empty until a test creates it, which lets the test choose the time and settings that the
    // server starts with.
    std::unique_ptr<RunningApp> app;
};

TEST_F(BriefingSchedulerTest, AWeekOfMorningsWithAClockChangeAndAMissedDay) {
    // Weekends are included here so that the clock-change Sunday has a run of its own.
    save_runtime_settings(
        {{"briefing_hour", 7}, {"briefing_minute", 0}, {"briefing_weekdays_only", false}});
    app = std::make_unique<RunningApp>();
    EXPECT_EQ(get_scheduler()->job_ids(),
              (std::vector<std::string>{"daily_briefing", "update_check"}));

    Json h = health_now();
    EXPECT_EQ(h["state"], "scheduled");
    EXPECT_EQ(h["scheduled_at"], "2026-03-02T07:00:00-08:00");
    EXPECT_EQ(h["last_run_at"], nullptr);
    EXPECT_EQ(h["next_fire"], "Mon 7:00 AM");

    // Monday and Tuesday fire on time.
    run_clock(pacific(2026, 3, 4, 6, 0));
    // Wednesday the laptop sleeps from 06:00 until 08:35: past the hour of grace.
    {
        LogCapture log;
        // One jump instead of steps: the scheduler first sees the 07:00 job at 08:35, 95 minutes
        // late, and logs it as missed by 1:35:00 instead of running it.
        clock.set(pacific(2026, 3, 4, 8, 35));
        get_scheduler()->run_due();
        get_scheduler()->wait_idle();
        EXPECT_TRUE(log.contains("Run time of job \"daily_briefing\" was missed by 1:35:00"));
    }
    h = health_now();
    EXPECT_EQ(h["state"], "missed");
    EXPECT_EQ(h["can_catch_up"], true);
    // The missed firing recorded no run, so the last one is still Tuesday's. The first 25
    // characters cover the date, the time and the UTC offset.
    EXPECT_EQ(h["last_run_at"].get<std::string>().substr(0, 25), "2026-03-03T07:00:00-08:00");
    EXPECT_EQ(h["next_fire"], "Thu 7:00 AM");

    // The user restarts the app at 09:00: the missed morning is caught up once.
    run_clock(pacific(2026, 3, 4, 9, 0));
    {
        LogCapture log;
        // The old app is released first because the assignment alone would build the new one while
        // the old one was still running.
        app.reset();
        app = std::make_unique<RunningApp>();
        // The catch-up started at launch must finish before the log and the health state are read.
        wait_for_catch_up();
        EXPECT_TRUE(log.contains("catch-up: scheduled brief was missed; running now"));
    }
    EXPECT_EQ(health_now()["state"], "ran");
    // A second restart, still inside the catch-up window, must not brief again: the list below has
    // only the 09:00 pair for 4 March.
    clock.set(pacific(2026, 3, 4, 9, 30));
    app.reset();
    app = std::make_unique<RunningApp>();
    wait_for_catch_up();

    // Through the spring-forward Sunday to Monday noon.
    run_clock(pacific(2026, 3, 9, 12, 0));
    // Eight mornings with two enabled accounts give 16 lines, in the order of the accounts file,
    // and "paused" never appears. The caught-up runs are recorded as "scheduled" too, so only
    // their 09:00 start sets them apart.
    EXPECT_EQ(run_log(), (std::vector<std::string>{
                             "2026-03-02 07:00 work scheduled",
                             "2026-03-02 07:00 home scheduled",
                             "2026-03-03 07:00 work scheduled",
                             "2026-03-03 07:00 home scheduled",
                             "2026-03-04 09:00 work scheduled",
                             "2026-03-04 09:00 home scheduled",
                             "2026-03-05 07:00 work scheduled",
                             "2026-03-05 07:00 home scheduled",
                             "2026-03-06 07:00 work scheduled",
                             "2026-03-06 07:00 home scheduled",
                             "2026-03-07 07:00 work scheduled",
                             "2026-03-07 07:00 home scheduled",
                             "2026-03-08 07:00 work scheduled",
                             "2026-03-08 07:00 home scheduled",
                             "2026-03-09 07:00 work scheduled",
                             "2026-03-09 07:00 home scheduled",
                         }));
    // One combined push per morning, both accounts listed as failed (no token).
    const auto pushes = ntfy.published();
    // Eight mornings, eight pushes: neither the missed firing nor the second restart added one.
    ASSERT_EQ(pushes.size(), 8u);
    for (const auto& push : pushes) {
        EXPECT_NE(push.message.find("work"), std::string::npos) << push.message;
        EXPECT_NE(push.message.find("home"), std::string::npos) << push.message;
    }
    h = health_now();
    EXPECT_EQ(h["state"], "ran");
    // The offset is now -07:00, while the local hour is unchanged.
    EXPECT_EQ(h["scheduled_at"], "2026-03-09T07:00:00-07:00");
    EXPECT_EQ(h["next_fire"], "Tue 7:00 AM");

    // Each scheduled run is one content-free event, with the account's place among the
    // enabled accounts; an authorisation failure still counts as a run that happened.
    const Json recent = Json::parse(app->get("/api/diagnostics").body)["recent"];
    int runs = 0;
    for (const auto& row : recent) {
        if (row["event_name"] != "briefing_run") continue;
        ++runs;
        const Json& p = row["payload"];
        EXPECT_EQ(p["triggered_by"], "scheduled");
        EXPECT_EQ(p["ok"], true);
        // Without a token no mail is processed, so the count stays at zero.
        EXPECT_EQ(p["msg_count"], 0);
        // "home" is third in the accounts file but second among the enabled ones, so its index is
        // 1, not 2.
        EXPECT_TRUE(p["account_index"] == 0 || p["account_index"] == 1) << p.dump();
    }
    // Guards against the loop passing because it found no briefing events.
    EXPECT_GT(runs, 0);
}

TEST_F(BriefingSchedulerTest, WeekdaysOnlySkipsTheWeekend) {
    // At 08:00 Friday's time has passed, but the catch-up window opens only at 08:30, so starting
    // the app now triggers no run and the log stays empty until Monday.
    clock.set(pacific(2026, 3, 6, 8, 0)); // Friday, after the time
    app = std::make_unique<RunningApp>();
    run_clock(pacific(2026, 3, 7, 10, 0), 15min);
    const Json h = health_now();
    EXPECT_EQ(h["state"], "not_scheduled_today");
    EXPECT_EQ(h["scheduled_at"], nullptr);
    EXPECT_EQ(h["can_catch_up"], false);
    EXPECT_EQ(h["next_fire"], "Mon 7:00 AM");
    run_clock(pacific(2026, 3, 9, 8, 0), 15min);
    // Exactly one morning: Saturday and Sunday were stepped through at 07:00 without a run.
    EXPECT_EQ(run_log(), (std::vector<std::string>{"2026-03-09 07:00 work scheduled",
                                                   "2026-03-09 07:00 home scheduled"}));
}

TEST_F(BriefingSchedulerTest, CatchUpOnlyWithinItsWindowAndWithAnEnabledAccount) {
    // The cases fix both ends of the window for a 07:00 briefing, each inclusive: it opens 90
    // minutes after the scheduled time, at 08:30, and closes six hours after it, at 13:00. The
    // last two rows are inside those hours but fail for another reason, the lack of an enabled
    // account or the default weekdays-only schedule.
    const struct {
        const char* name;
        TimePoint start;
        bool any_enabled;
        bool caught_up;
    } cases[] = {
        {"still pending at 08:29", pacific(2026, 3, 2, 8, 29), true, false},
        {"missed at 08:30", pacific(2026, 3, 2, 8, 30), true, true},
        {"six hours late", pacific(2026, 3, 2, 13, 0), true, true},
        {"too late at 13:01", pacific(2026, 3, 2, 13, 1), true, false},
        {"no enabled account", pacific(2026, 3, 2, 9, 0), false, false},
        {"weekend", pacific(2026, 3, 7, 9, 0), true, false},
    };
    for (const auto& c : cases) {
        // Several cases share the same Monday, so a run left by one would count as that day's
        // briefing in the next and would also spoil the row count.
        session_scope([](Session& s) { s.write("DELETE FROM briefing_runs").exec(); });
        home.set_accounts_yaml(
            c.any_enabled ? "accounts:\n  - {name: work, email: w@example.org, enabled: true}\n"
                          : "accounts:\n  - {name: work, email: w@example.org, "
                            "enabled: false}\n");
        clock.set(c.start);
        // No app is needed: the catch-up decision is called directly and reports whether it
        // started a run.
        EXPECT_EQ(maybe_catch_up_briefing(), c.caught_up) << c.name;
        wait_for_catch_up();
        // One enabled account means one row; checking zero as well catches a run that was started
        // despite a false result.
        EXPECT_EQ(run_log().size(), c.caught_up ? 1u : 0u) << c.name;
    }
}

TEST_F(BriefingSchedulerTest, ScheduleRoutesStoreValidateAndMoveTheNextFire) {
    // An hour before the default time, so each change below can place the next firing either later
    // today or tomorrow.
    clock.set(pacific(2026, 3, 3, 6, 0)); // Tuesday
    app = std::make_unique<RunningApp>();

    Json got = Json::parse(app->get("/api/setup/briefing-schedule").body);
    EXPECT_EQ(got, (Json{{"hour", 7},
                         {"minute", 0},
                         {"weekdays_only", true},
                         {"next_fire", ""},
                         {"enabled", true}}));

    auto put = app->send("PUT", "/api/setup/briefing-schedule",
                         R"({"hour": 7, "minute": 30, "weekdays_only": true})");
    ASSERT_EQ(put.status, 200) << put.body;
    EXPECT_EQ(Json::parse(put.body), (Json{{"hour", 7},
                                           {"minute", 30},
                                           {"weekdays_only", true},
                                           {"next_fire", "Tuesday 07:30 AM"},
                                           {"enabled", true}}));
    // Health reports the moved time as well, so the change reached the running scheduler and not
    // just the stored settings.
    EXPECT_EQ(Json::parse(app->get("/api/briefing/health").body)["next_fire"], "Tue 7:30 AM");

    // Only the hour: minute 0 and weekdays only are stored; 05:00 has passed, so Wednesday.
    put = app->send("PUT", "/api/setup/briefing-schedule", R"({"hour": 5})");
    ASSERT_EQ(put.status, 200) << put.body;
    // The minute 30 from the previous request is not kept: an omitted field returns to its
    // default, giving 05:00 rather than 05:30.
    EXPECT_EQ(Json::parse(put.body)["next_fire"], "Wednesday 05:00 AM");
    put = app->send("PUT", "/api/setup/briefing-schedule",
                    R"({"hour": 13, "minute": 5, "weekdays_only": false})");
    EXPECT_EQ(Json::parse(put.body)["next_fire"], "Tuesday 01:05 PM");
    EXPECT_EQ(Json::parse(app->get("/api/briefing/health").body)["next_fire"], "Tue 1:05 PM");
    got = Json::parse(app->get("/api/setup/briefing-schedule").body);
    EXPECT_EQ(got, (Json{{"hour", 13},
                         {"minute", 5},
                         {"weekdays_only", false},
                         {"next_fire", ""},
                         {"enabled", true}}));

    // In turn: hour above 23, minute above 59, hour missing, hour of the wrong type, and hour
    // below 0. The second has a valid hour, so it also shows that a request is not stored in part.
    const char* refused[] = {R"({"hour": 24})", R"({"hour": 7, "minute": 60})", R"({"minute": 5})",
                             R"({"hour": "seven"})", R"({"hour": -1})"};
    for (const char* body : refused) {
        const auto r = app->send("PUT", "/api/setup/briefing-schedule", body);
        EXPECT_EQ(r.status, 422) << body;
    }
    // Read straight from the settings store; the values are still those of the last accepted
    // request, 13:05 on all days.
    const Json stored = load_runtime_settings();
    EXPECT_EQ(stored["briefing_hour"], 13) << "nothing stored from a refused request";
    EXPECT_EQ(stored["briefing_minute"], 5);
    EXPECT_EQ(stored["briefing_weekdays_only"], false);
}

TEST_F(BriefingSchedulerTest, BeforeTheSchedulerStartsTheRoutesSaySo) {
    // No app is created in this test, so there is no job to move and the reply says so in place of
    // a time.
    EXPECT_EQ(rebuild_briefing_job().next_fire, "scheduler not started yet");
    EXPECT_EQ(next_briefing_fire(), std::nullopt);
    clock.set(pacific(2026, 3, 7, 9, 0)); // Saturday
    // Health still answers without a scheduler, because a Saturday is ruled out by the
    // weekdays-only default.
    const BriefingHealth h = health();
    EXPECT_EQ(h.state, "not_scheduled_today");
    EXPECT_FALSE(h.scheduled_at);
}

// Holds on a system without wake support: the status route reports that as ordinary data, while
// both actions refuse with 400 and the same text.
TEST_F(BriefingSchedulerTest, WakeRoutesAnswerForThisSystem) {
    app = std::make_unique<RunningApp>();
    const Json status = Json::parse(app->get("/api/briefing/wake").body);
    EXPECT_EQ(status["supported"], false);
    EXPECT_EQ(status["enabled"], false);
    EXPECT_EQ(status["detail"], "Scheduled wake isn't supported on this OS.");
    for (const char* path : {"/api/briefing/wake/enable", "/api/briefing/wake/disable"}) {
        const auto r = app->send("POST", path);
        EXPECT_EQ(r.status, 400) << path;
        EXPECT_EQ(Json::parse(r.body),
                  (Json{{"detail", "Scheduled wake isn't supported on this OS."}}))
            << path;
    }
}

} // namespace
