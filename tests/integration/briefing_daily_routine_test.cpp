// The daily routine with real mailboxes: one combined push over healthy and failing accounts,
// an account whose briefing throws, no push without accounts, no account briefed twice at
// once, a paused briefing that never fires, and a shutdown in the middle of a run.
#include "accounts.h"
#include "briefing_health.h"
#include "config.h"
#include "database.h"
#include "fakes/fake_ntfy.h"
#include "runtime_settings.h"
#include "scheduler.h"
#include "support/background.h"
#include "support/gmail_fixture.h"
#include "support/logging.h"
#include "support/manual_clock.h"
#include "support/running_app.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

using namespace backend;
using namespace support;
using namespace std::chrono_literals;
using testsupport::FakeNtfy;
using testsupport::GmailFixture;
using testsupport::ManualClock;
using testsupport::pacific;
using testsupport::ProcessClockOverride;
using testsupport::RunningApp;
using Json = nlohmann::json;

namespace {

// "work" reads the emulator's mailbox; "ghost" is enabled but has no Google sign-in.
class DailyRoutineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        gmail.home().set_accounts_yaml(
            "accounts:\n"
            "  - {name: ghost, email: ghost@example.org, enabled: true}\n"
            "  - {name: work, email: " +
            gmail.emulator().email() + ", enabled: true, classifier: heuristic}\n");
        save_runtime_settings(
            {{"ntfy_topic", "nimbal-email-dailytest1"}, {"ntfy_base_url", ntfy.base_url()}});
        clear_settings_cache();
        const auto client = get_account_manager()->get_client("work");
        for (const auto& label : get_settings()->labels)
            client->call("POST", "labels", {}, Json{{"name", label.name}});
        sandbox::NewMessage m;
        m.from = "Sam Lee <sam@friends.example>";
        m.subject = "Dinner on Friday?";
        m.text = "Are you free?";
        gmail.emulator().add_message(m);
        app = std::make_unique<RunningApp>();
    }

    // The BriefingRun events recorded so far, by account (the accounts run side by side, so
    // their events come in the order the runs finished).
    std::vector<Json> briefing_events() {
        std::vector<Json> events;
        const Json diagnostics = Json::parse(app->get("/api/diagnostics").body);
        for (const auto& row : diagnostics["recent"])
            if (row["event_name"] == "briefing_run") events.push_back(row["payload"]);
        std::stable_sort(events.begin(), events.end(), [](const Json& a, const Json& b) {
            return a["account_index"].get<int>() < b["account_index"].get<int>();
        });
        return events;
    }

    GmailFixture gmail;
    FakeNtfy ntfy;
    std::unique_ptr<RunningApp> app;
};

TEST_F(DailyRoutineTest, HealthyAndFailingAccountsShareOneCombinedPush) {
    const auto results = run_daily_briefing_now();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].account_name, "ghost");
    EXPECT_TRUE(results[0].error);
    EXPECT_EQ(results[1].account_name, "work");
    EXPECT_FALSE(results[1].error);
    EXPECT_EQ(results[1].messages_processed, 1);

    const auto pushes = ntfy.published();
    ASSERT_EQ(pushes.size(), 1u) << "one push for the morning";
    EXPECT_NE(pushes[0].message.find("work: "), std::string::npos) << pushes[0].message;
    EXPECT_NE(pushes[0].message.find("ghost"), std::string::npos) << pushes[0].message;

    // The account without credentials came back with an error, not an exception: ok.
    const auto events = briefing_events();
    ASSERT_EQ(events.size(), 2u);
    for (const auto& e : events) {
        EXPECT_EQ(e["triggered_by"], "scheduled");
        EXPECT_EQ(e["ok"], true);
    }
    EXPECT_EQ(events[0]["account_index"], 0);
    EXPECT_EQ(events[1]["account_index"], 1);
    EXPECT_EQ(events[1]["msg_count"], 1);
}

TEST_F(DailyRoutineTest, AnAccountWhoseBriefingThrowsIsReportedAndTheOthersStillRun) {
    // Gmail fails the label listing of "work": its run ends with an exception.
    gmail.home().set_accounts_yaml("accounts:\n"
                                   "  - {name: work, email: " +
                                   gmail.emulator().email() +
                                   ", enabled: true, classifier: heuristic}\n"
                                   "  - {name: ghost, email: ghost@example.org, enabled: true}\n");
    sandbox::FaultRule fault;
    fault.method = "GET";
    fault.path = "*/labels";
    fault.status = 500;
    fault.count = backend::detail::call_policy().attempts; // every try of the call
    gmail.emulator().add_fault(fault);

    LogCapture logs;
    const auto results = run_daily_briefing_now();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].account_name, "work");
    ASSERT_TRUE(results[0].error);
    EXPECT_NE(results[0].error->find("500"), std::string::npos) << *results[0].error;
    EXPECT_EQ(results[0].messages_processed, 0);
    EXPECT_EQ(results[1].account_name, "ghost");
    EXPECT_TRUE(logs.contains("Scheduled briefing failed for work"));

    const auto events = briefing_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["ok"], false);
    EXPECT_EQ(events[0]["error_kind"], "unknown");
    EXPECT_EQ(events[0]["msg_count"], 0);
    EXPECT_EQ(ntfy.published().size(), 1u);
}

TEST_F(DailyRoutineTest, WithoutEnabledAccountsNothingRunsAndNothingIsPushed) {
    gmail.home().set_accounts_yaml(
        "accounts:\n  - {name: work, email: w@example.org, enabled: false}\n");
    EXPECT_TRUE(run_daily_briefing_now().empty());
    EXPECT_EQ(ntfy.request_count(), 0u);
}

TEST_F(DailyRoutineTest, AnAccountStillBeingBriefedIsNotBriefedAgainAtTheSameTime) {
    sandbox::Knobs slow;
    slow.latency_ms = 150; // the first routine is still at work when the second comes
    gmail.emulator().set_knobs(slow);
    auto first = std::async(std::launch::async, [] { return run_daily_briefing_now(); });
    // Wait until the first routine has started on "work".
    while (true) {
        const auto run = latest_briefing_run("work");
        if (run) break;
        std::this_thread::sleep_for(5ms);
    }
    LogCapture logs;
    const auto second = run_daily_briefing_now();
    EXPECT_TRUE(std::none_of(second.begin(), second.end(),
                             [](const BriefingResult& r) { return r.account_name == "work"; }));
    EXPECT_TRUE(
        logs.contains("Scheduled briefing work skipped: the previous one is still running"));
    const auto first_results = first.get();
    EXPECT_EQ(first_results.size(), 2u);
    int runs_of_work = 0;
    session_scope([&](Session& s) {
        auto q = s.query("SELECT COUNT(*) FROM briefing_runs WHERE account_name = 'work'");
        q.executeStep();
        runs_of_work = q.getColumn(0).getInt();
    });
    EXPECT_EQ(runs_of_work, 1);
}

// ---- on the scheduler's clock ----

class PausedScheduleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        home.set_accounts_yaml(
            "accounts:\n  - {name: work, email: w@example.org, enabled: true}\n");
        init_db();
    }
    Json put(const std::string& body) {
        const auto r = app->send("PUT", "/api/setup/briefing-schedule", body);
        EXPECT_EQ(r.status, 200) << r.body;
        return Json::parse(r.body);
    }
    Json health_now() { return Json::parse(app->get("/api/briefing/health").body); }
    size_t runs() {
        size_t n = 0;
        session_scope([&](Session& s) {
            auto q = s.query("SELECT COUNT(*) FROM briefing_runs");
            q.executeStep();
            n = static_cast<size_t>(q.getColumn(0).getInt64());
        });
        return n;
    }
    void run_clock(TimePoint until) {
        const auto scheduler = get_scheduler();
        while (clock.now() < until) {
            clock.set(std::min(clock.now() + 10min, until));
            scheduler->run_due();
            scheduler->wait_idle();
        }
    }

    testsupport::TempAppHome home;
    ManualClock clock{pacific(2026, 3, 2, 6, 0)}; // Monday
    ProcessClockOverride clock_override{clock};
    std::unique_ptr<RunningApp> app;
};

TEST_F(PausedScheduleTest, APausedBriefingKeepsItsTimeAndNeverFiresByItself) {
    app = std::make_unique<RunningApp>();
    const Json paused = put(R"({"hour": 7, "minute": 15, "enabled": false})");
    EXPECT_EQ(paused["next_fire"], "\u2014");
    EXPECT_EQ(paused["enabled"], false);
    Json h = health_now();
    EXPECT_EQ(h["enabled"], false);
    EXPECT_EQ(h["next_fire"], nullptr);
    EXPECT_EQ(h["state"], "not_scheduled_today");

    run_clock(pacific(2026, 3, 3, 9, 0)); // past Monday's and Tuesday's 07:15
    EXPECT_EQ(runs(), 0u);
    EXPECT_FALSE(maybe_catch_up_briefing()) << "nothing was missed while paused";

    // Moving the time alone keeps it paused; resuming brings the next morning back.
    EXPECT_EQ(put(R"({"hour": 8})")["enabled"], false);
    EXPECT_EQ(Json::parse(app->get("/api/setup/briefing-schedule").body)["enabled"], false);
    const Json resumed = put(R"({"hour": 8, "enabled": true})");
    EXPECT_EQ(resumed["next_fire"], "Wednesday 08:00 AM");
    EXPECT_EQ(health_now()["next_fire"], "Wed 8:00 AM");
    run_clock(pacific(2026, 3, 4, 8, 30));
    EXPECT_EQ(runs(), 1u);
}

TEST(ScheduledRunShutdown, ShutdownInTheMiddleOfARunLeavesItUnfinished) {
    GmailFixture gmail("work");
    ManualClock clock{pacific(2026, 3, 2, 6, 59)}; // Monday
    ProcessClockOverride clock_override{clock};
    sandbox::Knobs slow;
    slow.latency_ms = 800; // every Gmail call of the run takes a while
    gmail.emulator().set_knobs(slow);
    auto app = std::make_unique<RunningApp>();
    clock.set(pacific(2026, 3, 2, 7, 0));
    const auto scheduler = get_scheduler();
    scheduler->run_due();
    while (!latest_briefing_run("work"))
        std::this_thread::sleep_for(5ms); // the run has begun and is waiting on Gmail

    app.reset(); // shutdown, while the run is inside Gmail
    EXPECT_EQ(get_scheduler(), nullptr);
    EXPECT_EQ(scheduler->running_instances("daily_briefing"), 1) << "shutdown did not wait";
    const auto run = latest_briefing_run("work");
    ASSERT_TRUE(run);
    EXPECT_FALSE(run->finished_at) << "a run cut short has no finish time";
    EXPECT_TRUE(DetachedWork::busy());
    scheduler->wait_idle();
}

} // namespace
