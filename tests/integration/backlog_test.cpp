// The backlog sweep against the Gmail emulator and a real database file: the sweep itself,
// its failures, its routes over real HTTP, and the nimbal-email-backlog command, killed
// mid-page and started again.
#include "accounts.h"
#include "backlog.h"
#include "briefing.h"
#include "config.h"
#include "database.h"
#include "errors.h"
#include "runtime_settings.h"
#include "support/background.h"
#include "support/gmail_fixture.h"
#include "support/helpers.h"
#include "support/running_app.h"
#include "support/subprocess.h"
#include "support/timeutil.h"

#include <gtest/gtest.h>

#include <date/date.h>

#include <algorithm>
#include <set>
#include <thread>

using namespace backend;
using namespace support;
using testsupport::ChildProcess;
using testsupport::GmailFixture;
using testsupport::RunningApp;
using Json = nlohmann::json;

namespace {

// The window every test sweeps: 2026-11-02 (inclusive) to 2026-11-09 (exclusive), UTC.
const char* const SINCE_DAY = "2026-11-02";
// Both bounds stay plain text because the tests also hand them to the command line and build JSON
// timestamps from them; day_start turns them into instants.
const char* const UNTIL_DAY = "2026-11-09";

// The parse result is dereferenced without a check, so pass a well-formed date such as
// "2026-11-02", which gives midnight UTC of that day.
TimePoint day_start(const char* day) {
    return *parse_backlog_date(day);
}

// A time (UTC) of a day of November 2026, in milliseconds.
int64_t november_ms(int day, int hour) {
    using namespace date;
    // The sum is made in hours since the Unix epoch and widened to milliseconds afterwards.
    // november_ms(2, 12) is 2026-11-02 12:00 UTC, or 1793620800000.
    const auto tp = sys_days{2026_y / November / day} + std::chrono::hours(hour);
    return std::chrono::duration_cast<std::chrono::milliseconds>(tp.time_since_epoch()).count();
}

// NIMBAL_BINARY_ROOT has to be a string macro set by the build; the tools directory below it holds
// the command that the subprocess tests start.
std::string exe(const std::string& name) {
    return std::string(NIMBAL_BINARY_ROOT) + "/tools/" + name;
}

// A body that is not JSON throws here and so ends the calling test, which is why several tests
// assert the status first, with the body as message.
Json j(const http::Response& r) {
    return Json::parse(r.body);
}

// Account "work" reads the emulator's mailbox, "paused" is disabled.
class BacklogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        gmail.home().set_accounts_yaml(
            "accounts:\n"
            "  - {name: work, email: " +
            gmail.emulator().email() +
            ", enabled: true, classifier: heuristic}\n"
            "  - {name: paused, email: paused@example.org, enabled: false}\n");
        init_db();
    }

    // Creates every configured label but those of the keys given.
    void create_labels(const std::set<std::string>& except = {}) {
        // The labels are made in the mailbox through the "work" client, so this has to run while
        // its credentials still work. A key in `except` stays in the settings but has no label in
        // Gmail, which is how a test gets a mailbox without a "briefed" label.
        const auto client = get_account_manager()->get_client("work");
        for (const auto& label : get_settings()->labels)
            if (!except.count(label.key))
                client->call("POST", "labels", {}, Json{{"name", label.name}});
    }

    std::string label_name(const std::string& key) {
        return get_settings()->label_by_key(key).name;
    }

    // The default hour is noon, so days 2 to 8 fall well inside the window. Tests that need a
    // message near a boundary pass their own hour. The returned Gmail id is what the other helpers
    // take.
    std::string add(const std::string& from, const std::string& subject, const std::string& text,
                    int november_day, std::vector<std::string> labels = {"INBOX"}, int hour = 12) {
        sandbox::NewMessage m;
        m.from = from;
        m.to = gmail.emulator().email();
        m.subject = subject;
        m.text = text;
        m.internal_date_ms = november_ms(november_day, hour);
        m.labels = std::move(labels);
        return gmail.emulator().add_message(m);
    }

    // `n` messages of a window, alternating between a person, a shop and a newsletter.
    std::vector<std::string> add_mixed(int n) {
        // Days run from 2 to 8 and then start over (i = 7 is day 2 again), so the whole set lies
        // inside the window for every n. Each person has an address of their own (sam0, sam3,
        // sam6...), while the shop and the newsletter reuse one address, so a single sender rule
        // covers all the messages of that kind.
        std::vector<std::string> ids;
        for (int i = 0; i < n; ++i) {
            const int day = 2 + i % 7;
            switch (i % 3) {
            case 0:
                ids.push_back(add("Sam Lee <sam" + std::to_string(i) + "@friends.example>",
                                  "Lunch " + std::to_string(i), "See you at noon?", day));
                break;
            case 1:
                ids.push_back(add("Shop <receipts@shop.example>",
                                  "Your receipt " + std::to_string(i),
                                  "Thanks for your purchase. Receipt total $12.00", day));
                break;
            default:
                ids.push_back(add("News <noreply@news.example>",
                                  "Weekly digest " + std::to_string(i),
                                  "Read our weekly newsletter. Unsubscribe here.", day));
            }
        }
        return ids;
    }

    // Builds a sweep of the fixed window for "work" with a pause of 0.25 seconds between pages.
    // Without max_pages the sweep goes on to the end of the listing.
    BacklogProcessor processor(int batch_size = 50, std::optional<int> max_pages = std::nullopt) {
        BacklogProcessor p(get_settings()->account("work"), day_start(SINCE_DAY),
                           day_start(UNTIL_DAY), batch_size, 0.25, nullptr, nullptr, max_pages);
        // The pause is recorded instead of slept, so tests stay fast and can count the pauses. The
        // callback holds the fixture and not `p`, so returning `p` by value leaves it valid.
        p.set_sleep([this](double s) { sleeps.push_back(s); });
        return p;
    }

    // The category label names (of the configured categories) a message carries in Gmail.
    std::vector<std::string> category_labels(const std::string& id) {
        // Names are gathered from the whole category map first, so that INBOX, the briefed label
        // and other labels are left out of the result. A set also keeps a label that two
        // categories share from being counted twice.
        std::set<std::string> category_names;
        for (const auto& [category, key] : CATEGORY_TO_LABEL_KEY)
            category_names.insert(label_name(key));
        std::vector<std::string> out;
        for (const auto& name : gmail.emulator().label_names(id))
            if (category_names.count(name)) out.push_back(name);
        return out;
    }

    // Compares by label name, as Gmail shows it, so callers translate a settings key with
    // label_name first.
    bool has_label(const std::string& id, const std::string& name) {
        const auto names = gmail.emulator().label_names(id);
        return std::find(names.begin(), names.end(), name) != names.end();
    }

    // Every swept message ends with its record, exactly the category label of that record's
    // verdict ("other" has none) and the briefed label.
    void expect_sorted(const std::vector<std::string>& ids) {
        // The ASSERT lines guard the dereferences after them. A failed one leaves just this
        // helper: the remaining ids go unchecked, but the calling test carries on. The id is
        // printed with every failure, since the loop hides which message was at fault.
        for (const auto& id : ids) {
            const auto record = find_email_record("work", id);
            ASSERT_TRUE(record) << id;
            EXPECT_TRUE(record->briefed) << id;
            ASSERT_TRUE(record->classified_label) << id;
            const auto key = CATEGORY_TO_LABEL_KEY.find(*record->classified_label);
            // A verdict without an entry in the map expects an empty list, so a stray category
            // label on an "other" message fails. Comparing whole lists also catches a second
            // category label beside the right one.
            const std::vector<std::string> expected =
                key == CATEGORY_TO_LABEL_KEY.end()
                    ? std::vector<std::string>{}
                    : std::vector<std::string>{label_name(key->second)};
            EXPECT_EQ(category_labels(id), expected) << id;
            EXPECT_TRUE(has_label(id, label_name("briefed"))) << id;
        }
    }

    GmailFixture gmail;
    // Seconds of the pauses asked for by the processors made in this test. It is not cleared
    // between sweeps, so check it before starting another one.
    std::vector<double> sleeps;
};

// Nine messages fall in the window: six mixed ones, the "other" one, the early one and the one
// already briefed. At three to a page that makes three pages. Two more lie just outside, one
// before the start and one after the end.
TEST_F(BacklogTest, SweepSortsTheWindowPageByPageAndASecondSweepSkipsIt) {
    create_labels();
    std::vector<std::string> ids = add_mixed(6);
    // The sender rule fixes the verdict to "other" whatever the text says, which gives the sweep a
    // message that gets a record and the briefed label but no category label.
    upsert_sender_rule("work", "odd@corner.example", "other");
    ids.push_back(add("Odd <odd@corner.example>", "Misc", "Nothing to sort", 5));
    const std::string done_before = add("Sam Lee <sam@friends.example>", "Old", "Already briefed",
                                        6, {"INBOX", label_name("briefed")});
    const std::string outside = add("Sam Lee <sam@friends.example>", "Outside", "Too old", 1);
    // The window's ends are exact instants (UTC), not Gmail's Pacific reading of their dates.
    ids.push_back(
        add("Dawn <early@friends.example>", "Early", "Just after midnight", 2, {"INBOX"}, 2));
    // 02:00 UTC on 9 November is still 18:00 on the 8th in Pacific time, so a search by Pacific
    // dates would wrongly take this one in. The early message is the mirror case: 02:00 on the 2nd
    // is the 1st there and would be missed.
    const std::string after_end =
        add("Dawn <early@friends.example>", "Late", "Next window", 9, {"INBOX"}, 2);

    const BacklogResult first = processor(3).run();
    EXPECT_EQ(first.state, "completed");
    // Six mixed, one "other" and one early message make 8; the one that already carried the
    // briefed label is the single skip.
    EXPECT_EQ(first.processed_count, 8);
    EXPECT_EQ(first.skipped_count, 1);
    EXPECT_EQ(first.error_count, 0);
    EXPECT_FALSE(first.error);
    EXPECT_TRUE(first.finished_at);
    EXPECT_TRUE(first.last_processed_msg_id);
    EXPECT_EQ(sleeps, (std::vector<double>{0.25, 0.25})); // three pages, a pause between each

    expect_sorted(ids);
    // Index 6 is the message under the sender rule, added right after the six mixed ones.
    EXPECT_EQ(find_email_record("work", ids[6])->classified_label, "other");
    EXPECT_FALSE(find_email_record("work", after_end));
    // A message skipped for its briefed label gets no record either: skipping leaves the database
    // as it was.
    EXPECT_FALSE(find_email_record("work", done_before));
    EXPECT_FALSE(find_email_record("work", outside));
    EXPECT_FALSE(has_label(outside, label_name("briefed")));

    // The first run is completed, so the same window opens a new row. The eight messages briefed
    // by the first sweep join the one briefed before it, hence 9 skipped and nothing processed.
    const BacklogResult second = processor(3).run();
    EXPECT_NE(second.run_id, first.run_id);
    EXPECT_EQ(second.state, "completed");
    EXPECT_EQ(second.processed_count, 0);
    EXPECT_EQ(second.skipped_count, 9);

    const auto runs = list_backlog_runs(std::string("work"), 10);
    ASSERT_EQ(runs.size(), 2u);
    // Stored bounds are UTC text with six decimals, the form that parse_db_timestamp reads back in
    // other tests.
    EXPECT_EQ(runs[0].since, "2026-11-02 00:00:00.000000");
    EXPECT_EQ(runs[0].until, "2026-11-09 00:00:00.000000");
    EXPECT_EQ(runs[0].batch_size, 3);
    EXPECT_FALSE(runs[0].page_verdicts); // no journal left once a page is done
    EXPECT_FALSE(runs[0].page_done);
}

TEST_F(BacklogTest, WithoutABriefedLabelEverySweepSortsTheWholeWindowAgain) {
    // The briefed label is the mark by which a sweep recognises finished messages. With no such
    // label in the mailbox, the second round has nothing to skip by and processes the same four
    // again.
    create_labels({"briefed"});
    const auto ids = add_mixed(4);
    for (int round = 0; round < 2; ++round) {
        const BacklogResult r = processor().run();
        EXPECT_EQ(r.processed_count, 4) << round;
        EXPECT_EQ(r.skipped_count, 0) << round;
    }
    // Two rounds must still leave one category label per message: sorting again may not pile up
    // labels.
    for (const auto& id : ids)
        EXPECT_EQ(category_labels(id).size(), 1u) << id;
}

TEST_F(BacklogTest, APageLimitEndsCompletedWithTheNextPageSaved) {
    create_labels();
    add_mixed(5);
    // Pages of two and a limit of one page: two of the five messages are handled. The pause
    // belongs between pages, so a sweep that stops after its first page asks for none.
    const BacklogResult limited = processor(2, 1).run();
    EXPECT_EQ(limited.state, "completed");
    EXPECT_EQ(limited.processed_count, 2);
    EXPECT_TRUE(sleeps.empty());
    // The saved token shows that the listing had more to give, even though the state says
    // completed.
    EXPECT_TRUE(get_backlog_run(limited.run_id)->next_page_token);

    // A finished run is never resumed: the next sweep starts over and skips what is done.
    const BacklogResult rest = processor(2).run();
    EXPECT_EQ(rest.skipped_count, 2);
    EXPECT_EQ(rest.processed_count, 3);
}

TEST_F(BacklogTest, ConstructorRefusesAnEmptyWindowAndABadBatchSize) {
    const AccountConfig account = get_settings()->account("work");
    const TimePoint a = day_start(SINCE_DAY), b = day_start(UNTIL_DAY);
    // The end is exclusive, so equal bounds describe an empty window and are refused just like
    // reversed ones. The message prints the bounds in the order given.
    EXPECT_EQ(testsupport::message_of([&] { BacklogProcessor(account, b, a); }),
              "since (2026-11-09 00:00:00) must be before until (2026-11-02 00:00:00)");
    EXPECT_EQ(testsupport::message_of([&] { BacklogProcessor(account, a, a); }),
              "since (2026-11-02 00:00:00) must be before until (2026-11-02 00:00:00)");
    EXPECT_EQ(testsupport::message_of([&] { BacklogProcessor(account, a, b, 0); }),
              "batch_size must be >= 1, got 0");
    // Refusal happens in the constructor, before a run exists, so no row is left behind.
    EXPECT_TRUE(list_backlog_runs(std::nullopt, 10).empty());
}

// Gmail failing in the middle of a sweep: what each failure costs.
struct FailureCase {
    // Becomes the suffix of the generated test name, so it must be unique among the cases and made
    // of letters, digits or underscores.
    const char* name;
    // Breaks something before the sweep, given the test and the id of the message to hit.
    void (*arrange)(BacklogTest&, GmailFixture&, const std::string& target);
    // Expected state of the run's row, which is checked even when run() throws.
    const char* state;
    int processed, errors;
    // Whether run() lets the failure out as an exception; a run can end "failed" either way.
    bool thrown;
    const char* error_contains; // in the row's error, "" for none
};

class BacklogFailureTest : public BacklogTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(BacklogFailureTest, FailuresCountOrEndTheRunAsTheyShould) {
    // Labels and messages are set up before the fault is arranged, because creating labels needs a
    // working sign-in. The target ids[1] is the shop's receipt, so the other three messages show
    // whether the sweep carries on past a failure.
    const FailureCase& c = GetParam();
    create_labels();
    const auto ids = add_mixed(4);
    c.arrange(*this, gmail, ids[1]);

    std::optional<BacklogResult> result;
    bool thrown = false;
    // The exception is held back so that the row can be inspected afterwards: a run that throws
    // must still leave its state and error in the database.
    try {
        result = processor().run();
    } catch (const std::exception&) {
        thrown = true;
    }
    EXPECT_EQ(thrown, c.thrown);
    const auto runs = list_backlog_runs(std::string("work"), 10);
    ASSERT_EQ(runs.size(), 1u);
    const BacklogRun& row = runs[0];
    EXPECT_EQ(row.state, c.state);
    EXPECT_EQ(row.processed_count, c.processed);
    EXPECT_EQ(row.error_count, c.errors);
    // An empty string means that the row must have no error at all, not just any error. A
    // completed run with failed messages belongs here: those show in error_count alone.
    if (*c.error_contains) {
        ASSERT_TRUE(row.error);
        EXPECT_NE(row.error->find(c.error_contains), std::string::npos) << *row.error;
    } else {
        EXPECT_FALSE(row.error);
    }
    // When run() returns, its result has to agree with the row; after an exception there is no
    // result to compare.
    if (result) {
        EXPECT_EQ(result->state, c.state);
        EXPECT_EQ(result->error, row.error);
    }
}

// The token file's access token has expired and its refresh token is revoked.
void expire_beyond_refresh(GmailFixture& g) {
    // Both ways to sign in are closed: the emulator stops honouring issued access tokens, and the
    // refresh token that would replace them is revoked.
    g.emulator().revoke_refresh_token(g.grant().refresh_token);
    g.emulator().expire_access_tokens();
    Json token = g.emulator().authorized_user_json(g.grant());
    // A date long past makes the token file itself say that the access token has expired. The file
    // is written before the account manager is reset, so that what is used next starts from the
    // new contents.
    token["expiry"] = "2020-01-01T00:00:00Z";
    g.write_token(token);
    reset_account_manager();
}

void fault(GmailFixture& g, const std::string& method, const std::string& path, bool cut = false) {
    sandbox::FaultRule rule;
    rule.method = method;
    rule.path = path;
    rule.status = 503;
    // Fewer failures than attempts would let a retry succeed: with 3 attempts, a count of 2 leaves
    // the third try to pass and the test would see no error.
    rule.count = backend::detail::call_policy().attempts; // every try of the call
    rule.close_connection = cut;
    g.emulator().add_fault(rule);
}

// The lambdas must capture nothing, since `arrange` is a plain function pointer. The first three
// cases hit one message of four, giving 3 processed and 1 error in a completed run; the last two
// stop the sweep before it handles a message.
INSTANTIATE_TEST_SUITE_P(
    Faults, BacklogFailureTest,
    ::testing::Values(FailureCase{"FetchRefused",
                                  [](BacklogTest&, GmailFixture& g, const std::string& id) {
                                      fault(g, "GET", "*/messages/" + id);
                                  },
                                  "completed", 3, 1, false, ""},
                      FailureCase{"FetchConnectionDropped",
                                  [](BacklogTest&, GmailFixture& g, const std::string& id) {
                                      fault(g, "GET", "*/messages/" + id, true);
                                  },
                                  "completed", 3, 1, false, ""},
                      // Only the category call fails; the record is still written (checked below).
                      FailureCase{"CategoryLabelRefused",
                                  [](BacklogTest&, GmailFixture& g, const std::string& id) {
                                      fault(g, "POST", "*/messages/" + id + "/modify");
                                  },
                                  "completed", 3, 1, false, ""},
                      FailureCase{"ListingFails",
                                  [](BacklogTest&, GmailFixture& g, const std::string&) {
                                      // Without a listing there is nothing to sweep: the run is
                                      // marked failed with the HTTP status in its error, and the
                                      // exception also reaches the caller.
                                      fault(g, "GET", "*/messages");
                                  },
                                  "failed", 0, 0, true, "503"},
                      FailureCase{"CredentialsRevoked",
                                  [](BacklogTest&, GmailFixture& g, const std::string&) {
                                      // Unlike the listing failure, this one comes back as a
                                      // failed result with no exception, and the error names the
                                      // account.
                                      expire_beyond_refresh(g);
                                  },
                                  "failed", 0, 0, false, "work"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BacklogTest, ARefusedCategoryLabelStillRecordsTheVerdict) {
    create_labels();
    const auto ids = add_mixed(2);
    fault(gmail, "POST", "*/messages/" + ids[0] + "/modify");
    const BacklogResult r = processor().run();
    EXPECT_EQ(r.error_count, 1);
    // The verdict is stored although Gmail refused the label, so record and mailbox differ for
    // this message, and the run counts it as an error.
    ASSERT_TRUE(find_email_record("work", ids[0]));
    EXPECT_TRUE(category_labels(ids[0]).empty());
}

TEST_F(BacklogTest, TheApiQueuesOnceAndRefusesASecondSubmissionOfTheWindow) {
    const TimePoint a = day_start(SINCE_DAY), b = day_start(UNTIL_DAY);
    // Queueing writes the row and does not run it, so the window stays taken for the submissions
    // that follow.
    const QueuedRun first = queue_backlog_run("work", a, b);
    EXPECT_EQ(first.state, "queued");
    EXPECT_FALSE(first.resumed);
    // The refusal is specific to account and window, and it names the run that holds the window so
    // the caller can look it up.
    EXPECT_EQ(testsupport::message_of([&] { queue_backlog_run("work", a, b); }),
              "A backlog run for work 2026-11-02..2026-11-09 is already queued (run #" +
                  std::to_string(first.run_id) + ")");
    // Another window of the same account is a sweep of its own.
    EXPECT_NE(queue_backlog_run("work", a, b + std::chrono::hours(24)).run_id, first.run_id);
    EXPECT_THROW(queue_backlog_run("work", b, a), ValidationError);
}

TEST_F(BacklogTest, InitialSweepsAreQueuedOncePerInstallForEnabledAccounts) {
    std::vector<std::function<void()>> scheduled;
    // Tasks are collected instead of run, so the test can look at the queued row before the sweep
    // changes it.
    const ScheduleTask schedule = [&](std::function<void()> task) {
        scheduled.push_back(std::move(task));
    };
    EXPECT_EQ(queue_initial_backlog_after_setup(schedule), 1); // "paused" is disabled
    // This saved setting is what makes the second call return 0: the first sweep is queued once
    // per install, not once per call.
    EXPECT_EQ(load_runtime_settings()["initial_backlog_done"], true);
    EXPECT_EQ(queue_initial_backlog_after_setup(schedule), 0);
    ASSERT_EQ(scheduled.size(), 1u);

    const auto runs = list_backlog_runs(std::nullopt, 10);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].account_name, "work");
    EXPECT_EQ(runs[0].state, "queued");
    const auto since = *parse_db_timestamp(runs[0].since),
               until = *parse_db_timestamp(runs[0].until);
    // The window's length comes from INITIAL_BACKLOG_DAYS, so the check compares the distance
    // between the bounds and not fixed dates.
    EXPECT_EQ(until - since, std::chrono::hours(24 * INITIAL_BACKLOG_DAYS));

    create_labels();
    add_mixed(1);
    scheduled[0](); // the background job runs the queued row
    EXPECT_EQ(get_backlog_run(runs[0].id)->state, "completed");
}

// ---- the routes ----

class BacklogApiTest : public BacklogTest {
  protected:
    // The base SetUp has to come first: it writes the accounts and creates the database that both
    // create_labels and the server rely on.
    void SetUp() override {
        BacklogTest::SetUp();
        create_labels();
        app = std::make_unique<RunningApp>();
    }
    http::Response post(const Json& body) {
        return app->send("POST", "/api/backlog/run", body.dump());
    }
    // One bound has no zone and the other ends in Z on purpose: both forms are read as UTC, as the
    // status route's answer confirms. The delay is zero because the server's sweep does not use
    // the recorded sleep of processor().
    Json window(const std::string& account = "work") {
        return {{"account_name", account},
                {"since", std::string(SINCE_DAY) + "T00:00:00"},
                {"until", std::string(UNTIL_DAY) + "T00:00:00Z"},
                {"delay_seconds", 0}};
    }
    // A pointer, so that the server starts in SetUp and not at construction. As a member of the
    // derived class it is destroyed before the emulator in the base.
    std::unique_ptr<RunningApp> app;
};

TEST_F(BacklogApiTest, ASweepRunsAfterTheAnswerAndReportsItsProgress) {
    const auto ids = add_mixed(5);
    Json body = window();
    body["batch_size"] = 2;
    const auto r = post(body);
    // 202 means accepted, not done: the answer still says "queued" because the sweep runs after
    // it.
    ASSERT_EQ(r.status, 202) << r.body;
    const Json answer = j(r);
    EXPECT_EQ(answer["account_name"], "work");
    EXPECT_EQ(answer["state"], "queued");
    EXPECT_EQ(answer["detail"], "Backlog sweep queued; poll /api/backlog/status for progress.");
    // Without this wait the status could still show a queued or running sweep, and the checks
    // below would depend on timing.
    BackgroundTasks::wait_idle();

    const Json status = j(app->get("/api/backlog/status?account_name=work"));
    ASSERT_EQ(status["runs"].size(), 1u);
    const Json& run = status["runs"][0];
    EXPECT_EQ(run["run_id"], answer["run_id"]);
    EXPECT_EQ(run["state"], "completed");
    EXPECT_EQ(run["since"], "2026-11-02T00:00:00");
    EXPECT_EQ(run["until"], "2026-11-09T00:00:00");
    EXPECT_EQ(run["processed_count"], 5);
    EXPECT_EQ(run["skipped_count"], 0);
    EXPECT_EQ(run["error_count"], 0);
    EXPECT_TRUE(run["last_processed_msg_id"].is_string());
    EXPECT_TRUE(run["finished_at"].is_string());
    EXPECT_TRUE(run["error"].is_null());
    EXPECT_EQ(run["interrupted"], false);
    expect_sorted(ids);

    // The names are collected and searched because other events may be recorded between these two.
    std::vector<std::string> events;
    const Json diagnostics = j(app->get("/api/diagnostics"));
    for (const auto& row : diagnostics["recent"])
        events.push_back(row["event_name"]);
    EXPECT_NE(std::find(events.begin(), events.end(), "backlog_run_started"), events.end());
    EXPECT_NE(std::find(events.begin(), events.end(), "backlog_completed"), events.end());
}

TEST_F(BacklogApiTest, RefusalsNameTheirReason) {
    // Occupies the window for "work", which the plain window() case below needs for its 409. It
    // also gives the final count its one expected row.
    queue_backlog_run("work", day_start(SINCE_DAY), day_start(UNTIL_DAY)); // stays queued
    const auto queued = list_backlog_runs(std::nullopt, 1)[0];
    struct Case {
        Json body;
        int status;
        std::string detail; // "" for a validation problem, named by `field`
        std::string field;
    };
    Json swapped = window();
    std::swap(swapped["since"], swapped["until"]);
    // A null value removes the key, so such a case tests a missing field and not an explicit null.
    auto with = [&](const std::string& key, const Json& value) {
        Json b = window();
        if (value.is_null())
            b.erase(key);
        else
            b[key] = value;
        return b;
    };
    const std::vector<Case> cases = {
        {window("nobody"), 404, "Unknown account: nobody", ""},
        {window("paused"), 409, "Account paused is disabled in config", ""},
        {swapped, 400, "`since` must be before `until`", ""},
        {window(), 409,
         "A backlog run for work 2026-11-02..2026-11-09 is already queued (run #" +
             std::to_string(queued.id) + ")",
         ""},
        {with("since", "yesterday"), 422, "", "since"},
        {with("until", nullptr), 422, "", "until"},
        {with("account_name", nullptr), 422, "", "account_name"},
        {with("batch_size", 0), 422, "", "batch_size"},
        {with("batch_size", 501), 422, "", "batch_size"},
        {with("delay_seconds", -1), 422, "", "delay_seconds"},
        {with("max_pages", 0), 422, "", "max_pages"},
    };
    // Two shapes of `detail` are expected: a plain string for refusals with a reason, and for 422
    // a list whose first entry locates the bad field, such as ["body", "since"].
    for (const auto& c : cases) {
        const auto r = post(c.body);
        EXPECT_EQ(r.status, c.status) << c.body.dump() << " -> " << r.body;
        const Json answer = j(r);
        if (!c.detail.empty()) {
            EXPECT_EQ(answer["detail"], c.detail) << c.body.dump();
        } else {
            ASSERT_TRUE(answer["detail"].is_array()) << r.body;
            EXPECT_EQ(answer["detail"][0]["loc"], Json::array({"body", c.field})) << r.body;
        }
    }
    EXPECT_EQ(list_backlog_runs(std::nullopt, 10).size(), 1u); // nothing else was queued
}

TEST_F(BacklogApiTest, StatusListsTheNewestRunsFirstWithinItsLimit) {
    // The end moves one day further each time, so that no two rows share a window and none is
    // refused as a duplicate. Odd numbers go to "work" and even ones to "paused", six each.
    // Queueing directly takes the disabled account, which the route would answer with 409.
    for (int i = 0; i < 12; ++i)
        queue_backlog_run(i % 2 ? "work" : "paused", day_start(SINCE_DAY),
                          day_start(UNTIL_DAY) + std::chrono::hours(24 * i));
    const Json all = j(app->get("/api/backlog/status"));
    // Twelve rows exist, so the ten returned show the limit used when the request gives none.
    ASSERT_EQ(all["runs"].size(), 10u);
    for (size_t i = 1; i < all["runs"].size(); ++i)
        EXPECT_GT(all["runs"][i - 1]["run_id"], all["runs"][i]["run_id"]);
    EXPECT_EQ(j(app->get("/api/backlog/status?account_name=work&limit=100"))["runs"].size(), 6u);
    EXPECT_TRUE(j(app->get("/api/backlog/status?account_name=nobody"))["runs"].empty());
    // Just below the range, just above it, and not a number.
    for (const char* bad : {"0", "101", "ten"}) {
        const auto r = app->get(std::string("/api/backlog/status?limit=") + bad);
        EXPECT_EQ(r.status, 422) << bad;
        EXPECT_EQ(j(r)["detail"][0]["loc"], Json::array({"query", "limit"})) << r.body;
    }
}

TEST_F(BacklogApiTest, ANewEnabledAccountGetsItsFirstWeekSweptOnceSetupIsComplete) {
    auto create = [&](const std::string& name) {
        return app->send(
            "POST", "/api/accounts",
            Json{{"name", name}, {"email", name + "@example.org"}, {"enabled", true}}.dump());
    };
    ASSERT_EQ(create("before").status, 201);
    // Waiting first makes the empty list meaningful: a sweep still on its way would otherwise look
    // like no sweep.
    BackgroundTasks::wait_idle();
    EXPECT_TRUE(list_backlog_runs(std::string("before"), 10).empty());

    // The same request now has another effect: once setup is marked complete, creating an enabled
    // account also queues its first sweep.
    save_runtime_settings({{"setup_completed", true}});
    ASSERT_EQ(create("after").status, 201);
    BackgroundTasks::wait_idle();
    const auto runs = list_backlog_runs(std::string("after"), 10);
    ASSERT_EQ(runs.size(), 1u);
    // It has no Google sign-in yet: the sweep ends with the credential error.
    EXPECT_EQ(runs[0].state, "failed");
    EXPECT_EQ(*parse_db_timestamp(runs[0].until) - *parse_db_timestamp(runs[0].since),
              std::chrono::hours(24 * INITIAL_BACKLOG_DAYS));
}

TEST_F(BacklogApiTest, AnInterruptedRunIsTakenUpAgainFromTheDashboard) {
    const auto ids = add_mixed(4);
    // A sweep of the window whose process ended: its row stays "running", nobody holds it.
    BacklogRun window_row;
    window_row.account_name = "work";
    // The bounds must be written in the stored format, so that the row describes the same window
    // as the request below.
    window_row.since = format_db_timestamp(day_start(SINCE_DAY));
    window_row.until = format_db_timestamp(day_start(UNTIL_DAY));
    const BacklogRun stuck = open_backlog_run(window_row);
    ASSERT_EQ(stuck.state, "running");
    // "interrupted" separates a row left at "running" by a dead process from one that is being
    // worked on; the state alone reads the same for both.
    EXPECT_EQ(j(app->get("/api/backlog/status"))["runs"][0]["interrupted"], true);

    const auto r = post(window());
    ASSERT_EQ(r.status, 202) << r.body;
    // The same id comes back with 202: the stuck row is taken over, where a queued one would have
    // led to a 409.
    EXPECT_EQ(j(r)["run_id"], stuck.id);
    EXPECT_EQ(j(r)["state"], "running");
    EXPECT_EQ(j(r)["detail"],
              "Interrupted backlog sweep resumed; poll /api/backlog/status for progress.");
    BackgroundTasks::wait_idle();
    const auto row = get_backlog_run(stuck.id);
    EXPECT_EQ(row->state, "completed");
    EXPECT_EQ(row->processed_count, 4);
    // Still one row, so the resumed sweep did its work under the old run and opened no new one.
    EXPECT_EQ(list_backlog_runs(std::nullopt, 10).size(), 1u);
}

// ---- the command line ----

CommandResult backlog_command(const std::vector<std::string>& args) {
    // The program path comes first, as argv expects, followed by the arguments unchanged. The
    // two-minute limit keeps a hanging command from blocking the suite.
    std::vector<std::string> argv{exe("nimbal-email-backlog")};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv, std::chrono::seconds(120));
}

TEST_F(BacklogTest, TheCommandLineSaysWhatHappenedAndExitsAccordingly) {
    create_labels();
    add_mixed(3);
    const std::vector<std::string> window{"--since", SINCE_DAY, "--until",
                                          UNTIL_DAY, "--delay", "0"};
    // Extra options go after the window, so a case can add --batch-size without repeating the
    // rest.
    auto with_account = [&](const std::string& name, std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"--account", name};
        args.insert(args.end(), window.begin(), window.end());
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string out;      // exact standard output
        std::string err_part; // in standard error
    };
    // Exit code 2 stands for an unknown or disabled account and for missing or unreadable options;
    // 1 for a window or batch size that the sweep refuses, and for a failed run; 0 for a completed
    // one. The successful case comes last and expects run #1, which holds only if the refused ones
    // created no row.
    const std::vector<Case> cases = {
        {with_account("nope"), 2, "", "\u274c Unknown account: nope\n"},
        {with_account("paused"), 2, "",
         "\u274c Account 'paused' is disabled in config/accounts.yaml\n"},
        {{"--account", "work", "--since", "2026-11-02"}, 2, "", "--until"},
        {{"--account", "work", "--since", "2 Nov", "--until", UNTIL_DAY}, 2, "", "--since"},
        {{"--account", "work", "--since", UNTIL_DAY, "--until", SINCE_DAY},
         1,
         "",
         "must be before until"},
        {with_account("work", {"--batch-size", "0"}), 1, "", "batch_size must be >= 1, got 0"},
        {with_account("work", {"--batch-size", "2"}), 0,
         "Backlog #1 completed: processed=3 skipped=0 errors=0\n", ""},
    };
    for (const auto& c : cases) {
        const CommandResult r = backlog_command(c.args);
        std::string shown;
        for (const auto& a : c.args)
            shown += a + " ";
        EXPECT_EQ(r.exit_code, c.exit_code) << shown << r.err;
        EXPECT_EQ(r.out, c.out) << shown;
        // An empty err_part is found in any text, so the successful case puts no condition on
        // standard error.
        EXPECT_NE(r.err.find(c.err_part), std::string::npos) << shown << r.err;
    }
    // Only the last case created a run.
    EXPECT_EQ(list_backlog_runs(std::nullopt, 10).size(), 1u);

    // With the sign-in gone the command still opens a run, #2, and reports it as failed.
    expire_beyond_refresh(gmail);
    const CommandResult failed = backlog_command(with_account("work"));
    EXPECT_EQ(failed.exit_code, 1) << failed.err;
    // rfind with position 0 tests for a prefix, so further output after the summary line is
    // allowed. The reason for the failure goes to standard error.
    EXPECT_EQ(failed.out.rfind("Backlog #2 failed: processed=0 skipped=0 errors=0\n", 0), 0u)
        << failed.out;
    EXPECT_NE(failed.err.find("\n  error: "), std::string::npos) << failed.err;
}

// The page in progress as the run row journals it.
size_t done_on_page(long long run_id) {
    // The journal holds one line per finished message, so "a\nb\n" counts as 2. A missing row or
    // an empty journal, as after a finished page, counts as 0.
    const auto row = get_backlog_run(run_id);
    if (!row || !row->page_done) return 0;
    return static_cast<size_t>(std::count(row->page_done->begin(), row->page_done->end(), '\n'));
}

// Twelve messages at five to a page make pages of 5, 5 and 2. The command is killed during the
// second, then started again with the same arguments.
TEST_F(BacklogTest, ASweepKilledMidPageResumesAndCountsEveryMessageOnce) {
    create_labels();
    const auto ids = add_mixed(12);
    sandbox::Knobs slow;
    slow.latency_ms = 40; // every Gmail call takes a while: the kill lands inside a page
    gmail.emulator().set_knobs(slow);

    const std::vector<std::string> args{"--account",    "work",    "--since", SINCE_DAY,
                                        "--until",      UNTIL_DAY, "--delay", "0",
                                        "--batch-size", "5"};
    // A separate process, since the test needs a sweep that dies without any chance to tidy up
    // after itself.
    auto cli = std::make_unique<ChildProcess>(exe("nimbal-email-backlog"), args);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    long long run_id = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto runs = list_backlog_runs(std::nullopt, 1);
        if (!runs.empty()) {
            run_id = runs[0].id;
            // Second page, some of it done: earlier pages finished, this one half-way.
            const auto row = get_backlog_run(run_id);
            // A saved token shows that an earlier page is complete, and two journal lines that the
            // current one has begun. Polling every 5 ms against calls of 40 ms or more leaves time
            // to act before the page ends.
            if (row->next_page_token && done_on_page(run_id) >= 2) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The loop also ends at its deadline, so these checks tell a sweep that never got this far
    // from one caught at the right moment.
    ASSERT_GT(run_id, 0);
    ASSERT_GE(done_on_page(run_id), 2u) << "the sweep never reached its second page";

    // While it runs, no other sweep of the window may start: not here, not from the server.
    const AccountConfig account = get_settings()->account("work");
    // The lock works across processes: the command holds the window, and this process is turned
    // away.
    EXPECT_THROW(BacklogProcessor(account, day_start(SINCE_DAY), day_start(UNTIL_DAY)).run(),
                 BacklogBusyError);
    EXPECT_TRUE(backlog_window_active("work", get_backlog_run(run_id)->since,
                                      get_backlog_run(run_id)->until));
    EXPECT_THROW(queue_backlog_run("work", day_start(SINCE_DAY), day_start(UNTIL_DAY)),
                 BacklogConflictError);

    cli->kill_now();
    const BacklogRun killed = *get_backlog_run(run_id);
    // A killed process cannot update its row, so "running" stays behind.
    EXPECT_EQ(killed.state, "running");
    EXPECT_LT(killed.processed_count + killed.skipped_count + killed.error_count, 12);
    // The window is free again although the row still says "running", so being active is not
    // judged by the state. That is what lets the next start take the run over.
    EXPECT_FALSE(backlog_window_active("work", killed.since, killed.until));

    // The sender rules change meanwhile: messages already decided keep their verdict, the
    // rest follow the new rules, and none ends with two category labels.
    for (const std::string sender :
         {"sam0@friends.example", "sam3@friends.example", "sam6@friends.example",
          "sam9@friends.example", "receipts@shop.example", "noreply@news.example"})
        upsert_sender_rule("work", sender, "orders");
    // Clears the latency so that the second start runs at full speed; this time it is meant to
    // finish.
    gmail.emulator().set_knobs({});

    const CommandResult resumed = backlog_command(args);
    EXPECT_EQ(resumed.exit_code, 0) << resumed.err;
    // The same run number and a total of 12 show that the counts carry over. Messages finished
    // before the kill are neither counted again nor reported as skipped, although some already
    // have the briefed label.
    EXPECT_EQ(resumed.out, "Backlog #" + std::to_string(run_id) +
                               " completed: processed=12 skipped=0 errors=0\n");
    // This catches a verdict changed half-way: a message labelled before the kill and decided
    // again under the new rules would carry two category labels, or one that differs from its
    // record.
    expect_sorted(ids);
    const auto runs = list_backlog_runs(std::nullopt, 10);
    EXPECT_EQ(runs.size(), 1u);
}

} // namespace
