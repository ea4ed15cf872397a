// One briefing run end to end: the Gmail emulator, a fake Messages API answering the
// classifier, the composer and the summary, a fake ntfy server, and the real database.
#include "briefing.h"

#include "accounts.h"
#include "briefing_insights.h"
#include "claude_classifier.h"
#include "config.h"
#include "database.h"
#include "fakes/fake_anthropic.h"
#include "fakes/fake_ntfy.h"
#include "runtime_settings.h"
#include "support/env.h"
#include "support/files.h"
#include "support/gmail_fixture.h"
#include "support/logging.h"
#include "support/subprocess.h"
#include "support/timeutil.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <set>

using namespace backend;
using namespace support;
using testsupport::FakeAnthropic;
using testsupport::FakeNtfy;
using testsupport::FakeReply;
using testsupport::GmailFixture;
using testsupport::RecordedRequest;
using Json = nlohmann::json;

namespace {

constexpr const char* SUMMARY_TEXT =
    "Good morning, Master Tobrin. Ivy Law writes that the court date moved &amp; Bo awaits "
    "your signature.";
constexpr const char* DRAFT_TEXT = "Thanks Bo, signed and sent back.\n\nJordan";

// Which of the three model callers sent a request.
enum class Caller { Classifier, Summary, Composer };

Caller caller_of(const RecordedRequest& request) {
    const std::string system = request.json.value("system", "");
    if (system == CLASSIFIER_SYSTEM_PROMPT) return Caller::Classifier;
    if (system == SUMMARY_SYSTEM_PROMPT) return Caller::Summary;
    return Caller::Composer;
}

// The classifier's JSON answer: each message's category chosen by its subject ("other" for
// subjects the test did not name).
std::string verdicts_for(const RecordedRequest& request,
                         const std::map<std::string, std::string>& category_by_subject) {
    Json verdicts = Json::array();
    for (const Json& email : request.classifier_emails()) {
        const auto it = category_by_subject.find(email.value("subject", ""));
        verdicts.push_back({{"msg_id", email["msg_id"]},
                            {"category", it == category_by_subject.end() ? "other" : it->second},
                            {"reason", "scripted"}});
    }
    return verdicts.dump();
}

class BriefingRunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        gmail.home().set_accounts_yaml("accounts:\n  - name: work\n    email: " + own() +
                                       "\n    enabled: true\n    classifier: claude\n");
        env_set("ANTHROPIC_API_KEY", "sk-ant-briefing");
        env_set("ANTHROPIC_BASE_URL", model.base_url());
        save_runtime_settings({{"ntfy_topic", "nimbal-email-briefingrun01"},
                               {"ntfy_base_url", ntfy.base_url()},
                               {"site_url", "http://127.0.0.1:8000/"}});
        clear_settings_cache();
        init_db();
        create_product_labels();
        model.set_fallback([this](const RecordedRequest& request) {
            switch (caller_of(request)) {
            case Caller::Classifier:
                return FakeReply::text(verdicts_for(request, categories));
            case Caller::Summary:
                return FakeReply::text(summary_text);
            case Caller::Composer:
                if (on_compose) on_compose();
                return FakeReply::text(DRAFT_TEXT);
            }
            return FakeReply::text("");
        });
    }
    void TearDown() override {
        env_unset("ANTHROPIC_API_KEY");
        env_unset("ANTHROPIC_BASE_URL");
    }

    // The labels the setup wizard creates on a new account, but those the test leaves out.
    void create_product_labels(const std::set<std::string>& except = {}) {
        const auto client = get_account_manager()->get_client("work");
        for (const auto& label : get_settings()->labels)
            if (!except.count(label.name))
                client->call("POST", "labels", {}, Json{{"name", label.name}});
    }

    std::string own() { return gmail.emulator().email(); }
    AccountConfig account() { return get_settings()->account("work"); }

    std::string receive(const std::string& from, const std::string& subject,
                        const std::string& category, const std::string& text = "Hello there",
                        const std::string& message_id = "") {
        sandbox::NewMessage m;
        m.from = from;
        m.to = own();
        m.subject = subject;
        m.text = text;
        m.message_id = message_id;
        categories[subject] = category;
        return gmail.emulator().add_message(m);
    }

    std::set<std::string> labels_of(const std::string& id) {
        const auto names = gmail.emulator().label_names(id);
        return {names.begin(), names.end()};
    }

    size_t requests_from(Caller caller) {
        size_t n = 0;
        for (const auto& r : model.requests())
            n += caller_of(r) == caller;
        return n;
    }

    static void sql(const std::string& statement) {
        session_scope([&](Session& s) { s.execute(statement); });
    }

    static std::vector<EmailRecord> email_records() {
        std::vector<EmailRecord> rows;
        session_scope([&](Session& s) {
            auto q = s.query(std::string("SELECT ") + EMAIL_RECORD_COLUMNS +
                             " FROM email_records ORDER BY id");
            while (q.executeStep())
                rows.push_back(read_email_record(q));
        });
        return rows;
    }

    static EmailRecord email_record(const std::string& msg_id) {
        for (auto& r : email_records())
            if (r.gmail_msg_id == msg_id) return r;
        ADD_FAILURE() << "no row for " << msg_id;
        return {};
    }

    static std::vector<BriefingRun> runs() {
        std::vector<BriefingRun> rows;
        session_scope([&](Session& s) {
            auto q = s.query(std::string("SELECT ") + BRIEFING_RUN_COLUMNS +
                             " FROM briefing_runs ORDER BY id");
            while (q.executeStep())
                rows.push_back(read_briefing_run(q));
        });
        return rows;
    }

    static std::vector<PendingDraft> pending_drafts() {
        std::vector<PendingDraft> rows;
        session_scope([&](Session& s) {
            auto q = s.query(std::string("SELECT ") + PENDING_DRAFT_COLUMNS +
                             " FROM pending_drafts ORDER BY id");
            while (q.executeStep())
                rows.push_back(read_pending_draft(q));
        });
        return rows;
    }

    static long long add_auto_draft_rule(const std::string& kind, const std::string& value) {
        long long id = 0;
        session_scope([&](Session& s) {
            auto stmt = s.write("INSERT INTO auto_draft_rules (account_name, match_kind, "
                                "match_value, enabled, created_at) VALUES ('work', ?, ?, 1, ?)");
            stmt.bind(1, kind);
            stmt.bind(2, value);
            stmt.bind(3, db_now());
            stmt.exec();
            id = s.last_insert_id();
        });
        return id;
    }

    static void add_vip(const std::string& email, const std::string& status) {
        sql("INSERT INTO vip_entries (account_name, email, status, added_at) VALUES ('work', '" +
            email + "', '" + status + "', '2025-01-01 00:00:00.000000')");
    }

    void rename_label(const std::string& from, const std::string& to) {
        std::string labels = gmail.home().read("config/labels.yaml");
        labels.replace(labels.find(from), from.size(), to);
        gmail.home().write("config/labels.yaml", labels);
        clear_settings_cache();
    }

    GmailFixture gmail;
    FakeAnthropic model;
    FakeNtfy ntfy;
    std::map<std::string, std::string> categories;
    std::string summary_text = SUMMARY_TEXT;
    std::function<void()> on_compose;
};

const std::set<std::string> UNREAD_INBOX = {"INBOX", "UNREAD"};

// The local date of `t` as the digest names it ("Monday, March 3"), written by the C library.
std::string c_library_date(std::time_t t) {
    std::tm local{};
    ::localtime_r(&t, &local);
    char text[64];
    std::strftime(text, sizeof text, "%A, %B %-d", &local);
    return text;
}

std::set<std::string> with(std::set<std::string> base, std::initializer_list<const char*> more) {
    for (const char* m : more)
        base.insert(m);
    return base;
}

} // namespace

TEST_F(BriefingRunTest, EmptyInboxSendsTheInboxZeroDigestWithoutAModelCall) {
    const std::time_t before = std::time(nullptr);
    const BriefingResult result = run_briefing(account());
    const std::time_t after = std::time(nullptr);

    EXPECT_FALSE(result.error);
    EXPECT_EQ(result.messages_processed, 0);
    EXPECT_EQ(result.summary, std::string(detail::EMPTY_INBOX_LINE));
    EXPECT_TRUE(result.digest_sent);
    EXPECT_TRUE(result.notification_sent);
    EXPECT_EQ(model.request_count(), 0u) << "no classifier, no summary call";

    const auto sent = gmail.emulator().sent_messages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to, own()) << "from the account to itself";
    // Dated by the machine's clock in its own zone: either side of a midnight during the run.
    EXPECT_TRUE(sent[0].subject == "📬 Gmail Briefing — " + c_library_date(before) ||
                sent[0].subject == "📬 Gmail Briefing — " + c_library_date(after))
        << sent[0].subject;
    EXPECT_NE(sent[0].html.find("Inbox zero."), std::string::npos);
    EXPECT_NE(sent[0].html.find("nothing requires your attention."), std::string::npos);

    // The three scans still ran.
    int sent_listings = 0, inbox_listings = 0, label_counts = 0;
    for (const auto& call : gmail.emulator().calls()) {
        if (call.path != "/gmail/v1/users/me/messages" || call.method != "GET") continue;
        sent_listings += call.query.rfind("q=in%3Asent%20after", 0) == 0;
        inbox_listings += call.query.rfind("q=in%3Ainbox%20after", 0) == 0;
        label_counts += call.query.rfind("q=label%3A", 0) == 0;
    }
    EXPECT_EQ(sent_listings, 1);
    EXPECT_EQ(inbox_listings, 1);
    EXPECT_EQ(label_counts, 6);

    const auto published = ntfy.published();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].title, "📬 work: Inbox zero");
    EXPECT_EQ(published[0].priority, 3);
    EXPECT_EQ(published[0].click, "http://127.0.0.1:8000/?account=work");

    const auto rows = runs();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].finished_at);
    EXPECT_EQ(rows[0].triggered_by, "manual");
    EXPECT_FALSE(rows[0].error);
    EXPECT_TRUE(rows[0].digest_sent);
    EXPECT_TRUE(rows[0].notification_sent);
    EXPECT_EQ(rows[0].summary, std::string(detail::EMPTY_INBOX_LINE));
}

TEST_F(BriefingRunTest, LabelsRecordsDraftsAndListsEachVerdict) {
    const std::string important = receive("Ivy Law <ivy@law.com>", "Court date moved", "important");
    const std::string action = receive("Bo Chen <Bo@Chen.org>", "Please sign the form",
                                       "action_needed", "Sign by Friday please", "<act@chen.org>");
    const std::string personal =
        receive("Ana Lima <ana@lima.br>", "Photos from the trip", "personal");
    const std::string newsletter =
        receive("Vic News <vic@news.example>", "Weekly digest", "newsletters");
    const std::string other = receive("Odd One <odd@x.org>", "Misc", "other");
    sandbox::NewMessage read;
    read.from = "ana@lima.br";
    read.subject = "Already read";
    read.labels = {"INBOX"};
    const std::string read_id = gmail.emulator().add_message(read);
    add_vip("vic@news.example", "confirmed");
    add_vip("ana@lima.br", "snoozed");
    const long long rule = add_auto_draft_rule("category", "action_needed");

    const BriefingResult result = run_briefing(account());

    EXPECT_FALSE(result.error);
    EXPECT_EQ(result.messages_processed, 5) << "read mail is not fetched";
    EXPECT_EQ(result.important, 1);
    EXPECT_EQ(result.action_needed, 1);
    EXPECT_EQ(result.personal, 1);
    EXPECT_EQ(result.follow_ups, 0);
    EXPECT_TRUE(result.digest_sent);
    EXPECT_TRUE(result.notification_sent);
    EXPECT_EQ(result.summary, "Good morning, Master Tobrin. Ivy Law writes that the court date "
                              "moved & Bo awaits your signature.");
    EXPECT_EQ(result.headline_subjects,
              (std::vector<std::string>{"Court date moved", "Please sign the form"}));

    // Labels: added only, the mail stays unread in the inbox.
    EXPECT_EQ(labels_of(important), with(UNREAD_INBOX, {"Nimbal/Important", "Nimbal/Briefed"}));
    EXPECT_EQ(labels_of(action), with(UNREAD_INBOX, {"Nimbal/Action Needed", "Nimbal/Briefed"}));
    EXPECT_EQ(labels_of(personal), with(UNREAD_INBOX, {"Nimbal/Personal", "Nimbal/Briefed"}))
        << "a snoozed VIP gets no VIP label";
    EXPECT_EQ(labels_of(newsletter),
              with(UNREAD_INBOX, {"Nimbal/VIP", "Nimbal/Newsletters", "Nimbal/Briefed"}));
    EXPECT_EQ(labels_of(other), with(UNREAD_INBOX, {"Nimbal/Briefed"}));
    EXPECT_EQ(labels_of(read_id), std::set<std::string>{"INBOX"});

    // Records.
    EXPECT_EQ(email_records().size(), 5u);
    const EmailRecord act_row = email_record(action);
    EXPECT_EQ(act_row.classified_label, "action_needed");
    EXPECT_EQ(act_row.classifier_used, "claude");
    EXPECT_EQ(act_row.classifier_reason, "scripted");
    EXPECT_EQ(act_row.sender_email, "bo@chen.org");
    EXPECT_EQ(act_row.sender_name, "Bo Chen");
    EXPECT_EQ(act_row.subject, "Please sign the form");
    EXPECT_EQ(act_row.thread_id, gmail.emulator().message_json(action)["threadId"]);
    EXPECT_TRUE(act_row.received_at);
    EXPECT_TRUE(act_row.briefed);
    EXPECT_EQ(email_record(other).classified_label, "other");

    // The auto-draft of the action message.
    const auto drafts = pending_drafts();
    ASSERT_EQ(drafts.size(), 1u);
    EXPECT_EQ(drafts[0].gmail_msg_id, action);
    EXPECT_EQ(drafts[0].draft_to, "bo@chen.org");
    EXPECT_EQ(drafts[0].draft_subject, "Re: Please sign the form");
    EXPECT_EQ(drafts[0].draft_text, DRAFT_TEXT);
    EXPECT_EQ(drafts[0].in_reply_to, "<act@chen.org>");
    EXPECT_EQ(drafts[0].references, "<act@chen.org>");
    EXPECT_EQ(drafts[0].sender_email, "bo@chen.org");
    EXPECT_EQ(drafts[0].original_subject, "Please sign the form");
    EXPECT_EQ(drafts[0].original_snippet, act_row.snippet);
    EXPECT_EQ(drafts[0].status, "pending");
    EXPECT_EQ(drafts[0].rule_id, rule);

    // One classifier call, one draft, the summary last.
    const auto requests = model.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(caller_of(requests[0]), Caller::Classifier);
    EXPECT_EQ(caller_of(requests[1]), Caller::Composer);
    EXPECT_EQ(caller_of(requests[2]), Caller::Summary);
    EXPECT_NE(requests[2].user_text().find("IMPORTANT (lead with these — name the sender):\n"
                                           "- Ivy Law: Court date moved — Hello there"),
              std::string::npos);

    const auto published = ntfy.published();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].title, "📬 work briefing");
    EXPECT_EQ(
        published[0].message,
        "🌟 1 important, ⚡ 1 action, 📥 1 personal\n• Court date moved\n• Please sign the form");
    EXPECT_EQ(published[0].priority, 4);

    const auto rows = runs();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].messages_processed, 5);
    EXPECT_EQ(rows[0].action_needed, 1);
    EXPECT_EQ(rows[0].personal, 1);
    EXPECT_EQ(rows[0].summary, result.summary);
}

TEST_F(BriefingRunTest, PersonalMailIsRecordedButNotListedWhenTheLabelIsMissing) {
    rename_label("Nimbal/Personal", "Nimbal/Friends"); // no such label on the account
    const std::string personal = receive("Ana Lima <ana@lima.br>", "Photos", "personal");

    const BriefingResult result = run_briefing(account());

    EXPECT_EQ(result.messages_processed, 1);
    EXPECT_EQ(result.personal, 0);
    EXPECT_EQ(email_record(personal).classified_label, "personal");
    EXPECT_EQ(labels_of(personal), with(UNREAD_INBOX, {"Nimbal/Briefed"}));
    EXPECT_EQ(ntfy.published().at(0).title, "📬 work: Inbox zero");
}

TEST_F(BriefingRunTest, ASecondRunUpdatesTheRowsAndQueuesNoSecondDraft) {
    const std::string action = receive("Bo Chen <bo@chen.org>", "Please sign", "action_needed");
    const std::string personal = receive("Ana Lima <ana@lima.br>", "Photos", "personal");
    add_auto_draft_rule("sender", "bo@chen.org");
    run_briefing(account());
    const EmailRecord before = email_record(personal);
    sql("UPDATE email_records SET dismissed_at = '2025-01-02 03:04:05.000000', subject = "
        "'edited locally'");

    categories["Photos"] = "work";
    const BriefingResult second = run_briefing(account());

    EXPECT_FALSE(second.error);
    const EmailRecord after = email_record(personal);
    EXPECT_EQ(after.id, before.id);
    EXPECT_EQ(after.classified_label, "work");
    EXPECT_EQ(after.subject, "edited locally") << "only the verdict fields are updated";
    EXPECT_EQ(after.seen_at, before.seen_at);
    EXPECT_EQ(after.dismissed_at, "2025-01-02 03:04:05.000000");
    EXPECT_EQ(pending_drafts().size(), 1u);
    EXPECT_EQ(requests_from(Caller::Composer), 1u) << "no model call for an existing draft";
    EXPECT_EQ(runs().size(), 2u);
    EXPECT_TRUE(labels_of(personal).count("Nimbal/Work"));
    EXPECT_TRUE(labels_of(action).count("Nimbal/Briefed"));
}

TEST_F(BriefingRunTest, ADraftQueuedMeanwhileByAnotherRunWinsAndTheRunGoesOn) {
    const std::string action = receive("Bo Chen <bo@chen.org>", "Please sign", "action_needed");
    const std::string later = receive("Ana Lima <ana@lima.br>", "Photos", "personal");
    add_auto_draft_rule("category", "action_needed");
    on_compose = [&] { // an overlapping run stores its draft while this one waits for the model
        sql("INSERT INTO pending_drafts (account_name, gmail_msg_id, draft_text, status, "
            "created_at) VALUES ('work', '" +
            action + "', 'from the other run', 'pending', '2025-01-01 00:00:00.000000')");
    };

    LogCapture logs;
    const BriefingResult result = run_briefing(account());

    EXPECT_FALSE(result.error);
    EXPECT_TRUE(logs.contains(
        "auto-draft: failed to persist PendingDraft for account=work msg_id=" + action));
    const auto drafts = pending_drafts();
    ASSERT_EQ(drafts.size(), 1u);
    EXPECT_EQ(drafts[0].draft_text, "from the other run");
    EXPECT_EQ(email_record(later).classified_label, "personal") << "the loop went on";
}

TEST_F(BriefingRunTest, AMissingTokenFinishesTheRowWithTheErrorAndRaisesNothing) {
    receive("Ana Lima <ana@lima.br>", "Photos", "personal");
    std::filesystem::remove(gmail.token_path());
    reset_account_manager(); // forget the client built while the labels were created

    BriefingResult result;
    ASSERT_NO_THROW(result = run_briefing(account(), "scheduled"));

    ASSERT_TRUE(result.error);
    EXPECT_NE(result.error->find("Token file missing"), std::string::npos) << *result.error;
    EXPECT_EQ(result.messages_processed, 0);
    EXPECT_FALSE(result.digest_sent);
    EXPECT_FALSE(result.notification_sent);
    EXPECT_TRUE(gmail.emulator().sent_messages().empty());
    EXPECT_EQ(ntfy.request_count(), 0u);
    const auto rows = runs();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].finished_at);
    EXPECT_EQ(rows[0].error, result.error);
    EXPECT_EQ(rows[0].triggered_by, "scheduled");
}

TEST_F(BriefingRunTest, OtherFailuresFinishTheRowAndRaise) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string error_start;
    };
    const Case cases[] = {
        {"label listing refused",
         [&] {
             sandbox::FaultRule fault;
             fault.method = "GET";
             fault.path = "/gmail/v1/users/me/labels";
             fault.count = backend::detail::call_policy().attempts; // every try of the call
             gmail.emulator().add_fault(fault);
         },
         "<HttpError 500"},
        {"no briefed label key configured", [&] { rename_label("key: briefed", "key: handled"); },
         "Unknown label key: briefed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sql("DELETE FROM briefing_runs");
        c.arrange();
        receive("Ana Lima <ana@lima.br>", "Photos", "personal");
        try {
            run_briefing(account());
            ADD_FAILURE() << "expected the failure to be raised";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.error_start, 0), 0u) << e.what();
        }
        const auto rows = runs();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_TRUE(rows[0].finished_at);
        ASSERT_TRUE(rows[0].error);
        EXPECT_EQ(rows[0].error->rfind(c.error_start, 0), 0u);
        EXPECT_EQ(rows[0].messages_processed, 0);
    }
    EXPECT_TRUE(gmail.emulator().sent_messages().empty());
    EXPECT_EQ(ntfy.request_count(), 0u);
}

// Each best-effort step fails on every try, the way Gmail refuses (an error answer) or the way
// the network does (a dropped connection); either way the step fails and the run goes on. A
// step that fails on its first try only is tried again and succeeds.
class BriefingStepFailureTest : public BriefingRunTest, public ::testing::WithParamInterface<bool> {
  protected:
    void fail(const std::string& method, const std::string& path,
              int tries = backend::detail::call_policy().attempts) {
        sandbox::FaultRule fault;
        fault.method = method;
        fault.path = path;
        fault.close_connection = GetParam();
        fault.count = tries;
        gmail.emulator().add_fault(fault);
    }
};

INSTANTIATE_TEST_SUITE_P(Faults, BriefingStepFailureTest, ::testing::Values(false, true),
                         [](const auto& info) {
                             return info.param ? "DroppedConnection" : "ErrorAnswer";
                         });

TEST_P(BriefingStepFailureTest, StepFailuresAreSkippedOrLoggedAndTheRunFinishes) {
    const std::string unreadable = receive("Zed <zed@x.org>", "Unreadable", "personal");
    const std::string important = receive("Ivy Law <ivy@law.com>", "Court date", "important");
    const std::string newsletter = receive("Vic <vic@news.example>", "Weekly", "newsletters");
    add_vip("vic@news.example", "confirmed");
    fail("GET", "/gmail/v1/users/me/messages/" + unreadable);
    // The one label call of each message (VIP, category and briefed together): refused for
    // good for the important one, once only for the confirmed VIP's newsletter.
    fail("POST", "/gmail/v1/users/me/messages/" + important + "/modify");
    fail("POST", "/gmail/v1/users/me/messages/" + newsletter + "/modify", 1);
    fail("POST", "/gmail/v1/users/me/messages/send");
    ntfy.queue_statuses({503});

    LogCapture logs;
    const BriefingResult result = run_briefing(account());

    EXPECT_FALSE(result.error);
    EXPECT_EQ(result.messages_processed, 2) << "the unreadable message is skipped";
    EXPECT_TRUE(logs.contains("Failed to fetch " + unreadable + ": "));
    EXPECT_TRUE(logs.contains("safe_add_labels failed: msg_id=" + important));
    EXPECT_EQ(result.important, 0) << "a refused category label keeps it out of the digest";
    EXPECT_EQ(email_record(important).classified_label, "important") << "recorded all the same";
    EXPECT_EQ(labels_of(important), with(UNREAD_INBOX, {}));
    EXPECT_EQ(labels_of(newsletter),
              with(UNREAD_INBOX, {"Nimbal/VIP", "Nimbal/Newsletters", "Nimbal/Briefed"}));
    EXPECT_FALSE(result.digest_sent);
    EXPECT_TRUE(logs.contains("Failed to send digest email for work: "));
    EXPECT_FALSE(result.notification_sent);
    const auto rows = runs();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FALSE(rows[0].error);
    EXPECT_FALSE(rows[0].digest_sent);
    EXPECT_EQ(rows[0].messages_processed, 2);
}

TEST_F(BriefingRunTest, WithoutPerAccountPushTheDigestStillGoesOut) {
    receive("Ana Lima <ana@lima.br>", "Photos", "personal");
    const BriefingResult result = run_briefing(account(), "scheduled", false);
    EXPECT_TRUE(result.digest_sent);
    EXPECT_FALSE(result.notification_sent);
    EXPECT_EQ(ntfy.request_count(), 0u);
    EXPECT_EQ(runs().at(0).triggered_by, "scheduled");
}

TEST_F(BriefingRunTest, TheDigestOfARealRunEscapesHostileText) {
    const std::string hostile_subject = "<script>alert('x')</script> & \"Q\"";
    const std::string hostile_body = "<img src=x onerror=alert(1)> Tom & Jerry's";
    const std::string mallory =
        receive("Mallory <mal@x.org>", hostile_subject, "important", hostile_body);
    receive("Eve Ng <eve@x.org>", "<b>bold</b> ask", "action_needed");
    summary_text = "Good morning, Master Tobrin. &lt;i&gt;Mallory&lt;/i&gt; wrote.";

    const BriefingResult result = run_briefing(account());
    ASSERT_TRUE(result.digest_sent);
    const std::string html = gmail.emulator().sent_messages().at(0).html;
    EXPECT_NE(html.find("&lt;script&gt;alert(&#x27;x&#x27;)&lt;/script&gt; &amp; &quot;Q&quot;"),
              std::string::npos);

    // An independent HTML parser: element names, and every text node as decoded.
    const char* parser = R"PY(
import json, sys
from html.parser import HTMLParser
class P(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.tags, self.texts = [], []
    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)
    def handle_data(self, data):
        if data.strip():
            self.texts.append(data.strip())
p = P()
p.feed(sys.stdin.read())
p.close()
json.dump({"tags": sorted(set(p.tags)), "texts": p.texts}, sys.stdout)
)PY";
    const auto run = run_command({"python3", "-c", parser}, std::chrono::seconds(60), html);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const Json parsed = Json::parse(run.out);
    EXPECT_EQ(parsed["tags"], Json::parse(R"(["body","div","head","html","meta","span","strong"])"))
        << "no element from the mail's text";
    const auto texts = parsed["texts"].get<std::vector<std::string>>();
    const auto has_text = [&](const std::string& t) {
        return std::find(texts.begin(), texts.end(), t) != texts.end();
    };
    EXPECT_TRUE(has_text(hostile_subject));
    // Gmail hands snippets over with their markup already escaped; the digest shows them as
    // given.
    EXPECT_TRUE(has_text(gmail.emulator().message_json(mallory)["snippet"].get<std::string>()));
    EXPECT_TRUE(has_text("<b>bold</b> ask"));
    EXPECT_TRUE(has_text("Good morning, Master Tobrin. <i>Mallory</i> wrote."))
        << "the summary's references are decoded once, then escaped for the digest";
}
