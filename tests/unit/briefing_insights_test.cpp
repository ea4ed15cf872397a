// The briefing's insights against the Gmail emulator (follow-ups, potential VIPs, auto-sorted
// counts), the butler summary against a fake Messages API, and the texts of both pushes.
#include "briefing_insights.h"

#include "accounts.h"
#include "config.h"
#include "errors.h"
#include "fakes/fake_anthropic.h"
#include "fakes/fake_ntfy.h"
#include "runtime_settings.h"
#include "support/env.h"
#include "support/files.h"
#include "support/gmail_fixture.h"
#include "support/logging.h"

#include <gtest/gtest.h>

using namespace backend;
using namespace support;
using namespace std::chrono;
using testsupport::FakeAnthropic;
using testsupport::FakeNtfy;
using testsupport::FakeReply;
using testsupport::GmailFixture;

namespace {

int64_t minutes_ago(int minutes) {
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() -
           int64_t{minutes} * 60'000;
}

LocalDateTime at(int y, unsigned m, unsigned d, int hour, int minute) {
    return LocalDateTime{local_days{year{y} / month{m} / day{d}}} + hours(hour) + minutes(minute);
}

std::string repeat(const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i)
        out += s;
    return out;
}

bool has_label(sandbox::GmailEmulator& emu, const std::string& id, const std::string& name) {
    const auto names = emu.label_names(id);
    return std::find(names.begin(), names.end(), name) != names.end();
}

// A mailbox on the emulator, with the product's labels, and the account's client.
class MailboxTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const auto& label : get_settings()->labels)
            client()->call("POST", "labels", {}, nlohmann::json{{"name", label.name}});
    }

    std::string own() { return gmail.emulator().email(); }
    std::shared_ptr<GmailClient> client() { return get_account_manager()->get_client("work"); }

    std::string receive(const std::string& from, const std::string& subject, int age_minutes = 0,
                        const std::string& thread = "") {
        sandbox::NewMessage m;
        m.from = from;
        m.to = own();
        m.subject = subject;
        m.text = "Hello";
        m.internal_date_ms = minutes_ago(age_minutes);
        m.thread_id = thread;
        return gmail.emulator().add_message(m);
    }

    std::string send(const std::string& to, const std::string& subject, int age_minutes = 0,
                     const std::string& thread = "") {
        sandbox::NewMessage m;
        m.from = "Jordan Lee <" + own() + ">";
        m.to = to;
        m.subject = subject;
        m.text = "Any news?";
        m.labels = {"SENT"};
        m.internal_date_ms = minutes_ago(age_minutes);
        m.thread_id = thread;
        return gmail.emulator().add_message(m);
    }

    std::string thread_of(const std::string& id) {
        return gmail.emulator().message_json(id)["threadId"].get<std::string>();
    }

    GmailFixture gmail;
};

} // namespace

// ---- follow-ups ----

using FollowUpScanTest = MailboxTest;

TEST_F(FollowUpScanTest, ListsThreadsWhereTheUserWroteLastOnceEach) {
    const std::string first = send("Bo Chen <bo@chen.org>", "Q3 numbers", 120);
    send("Bo Chen <bo@chen.org>", "Re: Q3 numbers", 60, thread_of(first)); // a nudge
    const std::string asked = send("ana@lima.br", "Dinner?", 90);
    receive("Ana Lima <ana@lima.br>", "Re: Dinner?", 30, thread_of(asked)); // answered
    sandbox::NewMessage bare;
    bare.raw = "From: " + own() + "\r\n\r\nno subject, no recipient\r\n";
    bare.labels = {"SENT"};
    bare.internal_date_ms = minutes_ago(10);
    const std::string bare_id = gmail.emulator().add_message(bare);
    send("old@x.org", "Too old", 7 * 24 * 60);

    const std::string label = gmail.emulator().label_id("Nimbal/Follow Up");
    const auto rows = find_follow_ups(*client(), own(), label);

    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].subject, "(no subject)");
    EXPECT_EQ(rows[0].to, "(unknown)");
    EXPECT_EQ(rows[1].subject, "Re: Q3 numbers") << "the newest sent message of the thread";
    EXPECT_EQ(rows[1].to, "Bo Chen <bo@chen.org>") << "the To header as written";
    EXPECT_TRUE(has_label(gmail.emulator(), first, "Nimbal/Follow Up")) << "the whole thread";
    EXPECT_TRUE(has_label(gmail.emulator(), bare_id, "Nimbal/Follow Up"));
    EXPECT_FALSE(has_label(gmail.emulator(), asked, "Nimbal/Follow Up"));
}

TEST_F(FollowUpScanTest, WithoutALabelIdNothingIsLabelled) {
    const std::string id = send("bo@chen.org", "Ping", 5);
    EXPECT_EQ(find_follow_ups(*client(), own(), std::nullopt).size(), 1u);
    EXPECT_FALSE(has_label(gmail.emulator(), id, "Nimbal/Follow Up"));
}

TEST_F(FollowUpScanTest, StopsAtTheCapAndSkipsMessagesGmailRefusesOrDrops) {
    std::vector<std::string> ids;
    for (int i = 0; i < 12; ++i)
        ids.push_back(send("p" + std::to_string(i) + "@x.org", "S" + std::to_string(i), i + 1));
    for (const bool dropped : {false, true}) {
        sandbox::FaultRule fault;
        fault.method = "GET";
        fault.path = "/gmail/v1/users/me/messages/" + ids[0];
        fault.close_connection = dropped;
        fault.count = backend::detail::call_policy().attempts; // every try of the call
        gmail.emulator().add_fault(fault);

        const auto rows = find_follow_ups(*client(), own(), std::nullopt);
        ASSERT_EQ(rows.size(), 10u) << dropped;
        EXPECT_EQ(rows.front().subject, "S1") << "the failed newest message was skipped";
        EXPECT_EQ(rows.back().subject, "S10");
    }
}

TEST_F(FollowUpScanTest, AFailedSentListingEndsTheScanWithAnError) {
    sandbox::FaultRule fault;
    fault.method = "GET";
    fault.path = "/gmail/v1/users/me/messages";
    fault.count = backend::detail::call_policy().attempts; // every try of the call
    gmail.emulator().add_fault(fault);
    EXPECT_THROW(find_follow_ups(*client(), own(), std::nullopt), GmailHttpError);
}

// ---- potential VIPs ----

using VipScanTest = MailboxTest;

TEST_F(VipScanTest, SuggestsFrequentRealPeopleNotOnAnyList) {
    int age = 1;
    const auto several = [&](const std::string& from, int n) {
        for (int i = 0; i < n; ++i)
            receive(from, "note", age++);
    };
    receive("Ana L. <ana@lima.br>", "latest", age++);
    several("Ana Lima <Ana@Lima.BR>", 3);
    several("Bo Chen <bo@chen.org>", 2);
    several("Vic <vip@x.org>", 4);
    several("Sam <snoozed@x.org>", 3);
    several("Support Team <support@company.com>", 5);
    several("noreply@shop.example", 5);
    several("Cara <cara@x.org>", 3);

    const auto candidates = find_potential_vips(*client(), {"vip@x.org"}, {"snoozed@x.org"});

    ASSERT_EQ(candidates.size(), 2u);
    EXPECT_EQ(candidates[0].email, "ana@lima.br");
    EXPECT_EQ(candidates[0].count, 4);
    EXPECT_EQ(candidates[0].name, "Ana Lima") << "the name of the last counted message";
    EXPECT_EQ(candidates[1].email, "cara@x.org");
    EXPECT_EQ(candidates[1].name, "Cara");
    EXPECT_EQ(candidates[1].count, 3) << "exactly the threshold";
}

TEST_F(VipScanTest, EqualCountsKeepTheOrderInWhichSendersWereMet) {
    // Listing is newest first: p0 is met first.
    for (int round = 0; round < 3; ++round)
        for (int p = 0; p < 6; ++p)
            receive("Person " + std::to_string(p) + " <p" + std::to_string(p) + "@x.org>", "hi",
                    round * 10 + p + 1);
    for (int i = 0; i < 4; ++i)
        receive("Tina Top <top@x.org>", "hi", 100 + i);

    const auto candidates = find_potential_vips(*client(), {}, {});
    std::vector<std::string> emails;
    for (const auto& c : candidates)
        emails.push_back(c.email);
    EXPECT_EQ(emails, (std::vector<std::string>{"top@x.org", "p0@x.org", "p1@x.org", "p2@x.org",
                                                "p3@x.org"}));
}

// ---- auto-sorted counts ----

using LabelStatsTest = MailboxTest;

TEST_F(LabelStatsTest, CountsEachAutoSortedLabelAndZeroForMissingOrFailedOnes) {
    const std::string defaults =
        read_file(std::string(NIMBAL_SOURCE_ROOT) + "/backend/_defaults/labels.yaml").value();
    std::string labels = defaults;
    labels.replace(labels.find("Nimbal/Orders"), 13, "Nimbal/Parcels"); // not on the account
    gmail.home().write("config/labels.yaml", labels);
    clear_settings_cache();

    for (const char* label : {"Nimbal/Promotions", "Nimbal/Promotions", "Nimbal/Receipts",
                              "Nimbal/Important", "Nimbal/Noise"}) {
        sandbox::NewMessage m;
        m.from = "shop@x.org";
        m.subject = "x";
        m.labels = {"INBOX", label};
        gmail.emulator().add_message(m);
    }
    // The first count (newsletters, first in configuration order) fails: an error answer, then
    // a dropped connection.
    for (const bool dropped : {false, true}) {
        sandbox::FaultRule fault;
        fault.method = "GET";
        fault.path = "/gmail/v1/users/me/messages";
        fault.close_connection = dropped;
        fault.count = backend::detail::call_policy().attempts; // every try of the call
        gmail.emulator().add_fault(fault);

        LogCapture logs;
        const auto settings = get_settings();
        const auto label_map = client()->list_label_map();
        const auto stats =
            collect_label_stats(*client(), label_map, settings->auto_sorted_keys, *settings);
        EXPECT_EQ(stats, (std::map<std::string, long long>{{"newsletters", 0},
                                                           {"promotions", 2},
                                                           {"notifications", 0},
                                                           {"receipts", 1},
                                                           {"orders", 0},
                                                           {"noise", 1}}))
            << dropped;
        EXPECT_TRUE(logs.contains("Stat fetch failed for label Nimbal/Newsletters: ")) << dropped;
    }
}

// ---- summary ----

namespace {

ParsedMessage message(const std::string& id, const std::string& name, const std::string& email,
                      const std::string& subject, const std::string& body,
                      const std::string& snippet = "") {
    ParsedMessage m;
    m.msg_id = id;
    m.sender_name = name;
    m.sender_email = email;
    m.subject = subject;
    m.body_text = body;
    m.snippet = snippet;
    return m;
}

std::map<std::string, Classification>
verdicts(const std::vector<std::pair<std::string, std::string>>& id_category) {
    std::map<std::string, Classification> out;
    for (const auto& [id, category] : id_category)
        out[id] = {id, category, "r", "claude"};
    return out;
}

class SummaryTest : public ::testing::Test {
  protected:
    void SetUp() override { env_set("ANTHROPIC_BASE_URL", model.base_url()); }
    void TearDown() override {
        env_unset("ANTHROPIC_BASE_URL");
        env_unset("ANTHROPIC_API_KEY");
    }
    void use_key() {
        env_set("ANTHROPIC_API_KEY", "sk-ant-summary");
        clear_settings_cache();
    }

    testsupport::TempAppHome home;
    FakeAnthropic model;
    const LocalDateTime morning = at(2025, 3, 3, 7, 5);
};

} // namespace

TEST_F(SummaryTest, EmptyInboxLineWithoutAnyModelCallOrKey) {
    const std::vector<ParsedMessage> parsed = {
        message("n1", "", "noreply@x.org", "Weekly", "b"),
        message("r1", "", "billing@x.org", "Receipt", "b"),
        message("u1", "Ana", "ana@x.org", "No verdict", "b"),
    };
    const auto only_noise = verdicts({{"n1", "noise"}, {"r1", "receipts"}});
    for (const auto& [messages, classes] :
         {std::pair{std::vector<ParsedMessage>{}, verdicts({})}, std::pair{parsed, only_noise}}) {
        const auto summary = generate_summary(messages, classes, {}, morning);
        ASSERT_TRUE(summary);
        EXPECT_EQ(*summary, "Good morning, Master Tobrin. Your inbox is in good order this "
                            "morning — nothing requires your attention.");
    }
    EXPECT_EQ(model.request_count(), 0u);
}

TEST_F(SummaryTest, NoKeyGivesNoSummaryWithAWarning) {
    LogCapture logs;
    EXPECT_FALSE(generate_summary({message("p", "Ana", "ana@x.org", "Hi", "b")},
                                  verdicts({{"p", "personal"}}), {}, morning));
    EXPECT_FALSE(generate_summary({}, {}, {{"Q3", "bo@x.org"}}, morning)) << "a follow-up counts";
    EXPECT_TRUE(logs.contains("ANTHROPIC_API_KEY missing; summary will be omitted from briefing"));
    EXPECT_EQ(model.request_count(), 0u);
}

TEST_F(SummaryTest, PromptListsEveryGroupInItsOrder) {
    const std::string long_body = repeat("x", 190) + "\nline two continues past the cap";
    const std::vector<ParsedMessage> parsed = {
        message("w1", "Wes", "wes@corp.com", "Standup notes", "Notes\nattached"),
        message("i1", "Ivy Law", "ivy@law.com", "Court date", long_body),
        message("o1", "", "deals@shop.com", "70% off", "", "Today only"),
        message("a1", "", "", "Sign the form", "  \n  "),
        message("n1", "", "noreply@x.com", "Newsletter", "n"),
        message("n2", "", "noreply@x.com", "Order shipped", "n"),
        message("i2", "", "cfo@corp.com", "Audit", "Urgent audit"),
        message("x1", "", "x@x.com", "No verdict", "ignored"),
    };
    const auto classes = verdicts({{"w1", "work"},
                                   {"i1", "important"},
                                   {"o1", "other"},
                                   {"a1", "action_needed"},
                                   {"n1", "newsletters"},
                                   {"n2", "orders"},
                                   {"i2", "important"}});
    const std::vector<FollowUpRow> follow_ups = {{"Q3 numbers", "Bo <bo@x.org>"}};

    EXPECT_EQ(detail::build_summary_prompt(parsed, classes, follow_ups, morning),
              "Inbox snapshot for Monday, March 3:\n"
              "\n"
              "IMPORTANT (lead with these — name the sender):\n"
              "- Ivy Law: Court date — " +
                  repeat("x", 190) +
                  " line two\n"
                  "- cfo@corp.com: Audit — Urgent audit\n"
                  "\n"
                  "ACTION NEEDED:\n"
                  "- (unknown sender): Sign the form — \n"
                  "\n"
                  "WORK:\n"
                  "- Wes: Standup notes — Notes attached\n"
                  "\n"
                  "FOLLOW UPS (sent, awaiting reply):\n"
                  "- to Bo <bo@x.org>: Q3 numbers\n"
                  "\n"
                  "OTHER (mention only if notable, e.g. deep discount or limited-time offer):\n"
                  "- deals@shop.com: 70% off — Today only\n"
                  "\n"
                  "NOISE: 2 items (do not detail)");
}

TEST_F(SummaryTest, CallsTheModelAndDecodesCharacterReferences) {
    use_key();
    model.enqueue(FakeReply::text("  Good morning, Master Tobrin. Ana &amp; Bo wrote &#8212; "
                                  "&quot;lunch?&quot;  \n"));
    const std::vector<ParsedMessage> parsed = {message("o", "", "x@x.com", "Misc", "b")};
    const auto summary = generate_summary(parsed, verdicts({{"o", "other"}}), {}, morning);
    ASSERT_TRUE(summary) << "only \"other\" mail still asks the model";
    EXPECT_EQ(*summary, "Good morning, Master Tobrin. Ana & Bo wrote — \"lunch?\"");

    const auto request = model.requests().at(0);
    EXPECT_EQ(request.json["model"], CLAUDE_MODEL);
    EXPECT_EQ(request.json["max_tokens"], 500);
    EXPECT_EQ(request.json["system"], SUMMARY_SYSTEM_PROMPT);
    EXPECT_EQ(request.user_text(),
              detail::build_summary_prompt(parsed, verdicts({{"o", "other"}}), {}, morning));
    const std::string system = SUMMARY_SYSTEM_PROMPT;
    EXPECT_NE(system.find("Output plain text — no markdown, no headings, no bullet markers.\n"
                          "One flowing paragraph of 60-180 words."),
              std::string::npos);
}

TEST_F(SummaryTest, TheKeyOutlivesACacheClearWhileTheSettingsAreRead) {
    use_key();
    model.enqueue(FakeReply::text("Good morning, Master Tobrin."));
    // Every record read from now on is dropped from the cache before its reader uses it.
    backend::detail::set_settings_build_hook(clear_settings_cache);
    const auto summary = generate_summary({message("o", "", "x@x.com", "Misc", "b")},
                                          verdicts({{"o", "other"}}), {}, morning);
    backend::detail::set_settings_build_hook(nullptr);
    EXPECT_EQ(summary, "Good morning, Master Tobrin.");
}

TEST_F(SummaryTest, AnyModelFailureGivesNoSummary) {
    use_key();
    const std::vector<ParsedMessage> parsed = {message("p", "Ana", "ana@x.org", "Hi", "b")};
    const auto classes = verdicts({{"p", "personal"}});
    LogCapture logs;
    model.enqueue(FakeReply::error(400, "invalid_request_error", "bad request"));
    EXPECT_FALSE(generate_summary(parsed, classes, {}, morning));
    EXPECT_TRUE(logs.contains("Summary generation failed; falling back to no summary"));
    model.enqueue(FakeReply::text("   "));
    EXPECT_FALSE(generate_summary(parsed, classes, {}, morning)) << "blank answer";
    model.enqueue(FakeReply::raw(200, "not json"));
    EXPECT_FALSE(generate_summary(parsed, classes, {}, morning)) << "unreadable answer";
}

// ---- headlines and pushes ----

namespace {

DigestRow row(const std::string& subject) {
    return {"Ana", "ana@x.org", subject, "snippet"};
}

BriefingResult ok_result(const std::string& name, int important, int action, int personal,
                         int follow_ups, std::vector<std::string> headlines = {}) {
    BriefingResult r;
    r.account_name = name;
    r.important = important;
    r.action_needed = action;
    r.personal = personal;
    r.follow_ups = follow_ups;
    r.headline_subjects = std::move(headlines);
    return r;
}

BriefingResult failed(const std::string& name, const std::string& error) {
    BriefingResult r;
    r.account_name = name;
    r.error = error;
    return r;
}

AccountConfig work_account() {
    AccountConfig a;
    a.name = "work";
    a.email = "jordan@corp.com";
    return a;
}

} // namespace

TEST(BriefingHeadlines, ImportantThenActionTrimmedAndCutToSixtyCharacters) {
    const std::string sixty = repeat("é", 60);
    const std::string sixty_one = repeat("é", 61);
    const std::string space_at_cut = repeat("a", 58) + " bcdef";
    EXPECT_EQ(collect_headline_subjects({row("  Court date  "), row("   "), row(sixty_one)},
                                        {row(sixty), row(space_at_cut), row("six"), row("seven")}),
              (std::vector<std::string>{"Court date", repeat("é", 59) + "…", sixty,
                                        repeat("a", 58) + "…", "six"}));
    EXPECT_TRUE(collect_headline_subjects({}, {}).empty());
}

TEST(BriefingPushText, PerAccountCases) {
    const std::string site = "http://nimbal.local:8000/";
    DigestData zero;
    zero.stats = {{"noise", 4}};
    zero.summary = "s";
    DigestData vips_only;
    vips_only.vip_candidates = {{"Ana", "ana@x.org", 3}};
    DigestData full;
    full.important = {row("Court date")};
    full.action_items = {row("Sign the form"), row("RSVP")};
    full.personal = {row("Photos")};
    full.follow_ups = {{"Q3", "bo@x.org"}};
    DigestData personal_only;
    personal_only.personal = {row("Photos"), row("Trip")};

    struct Case {
        const char* name;
        DigestData data;
        PushText expected;
    };
    const std::string click = "http://nimbal.local:8000/?account=work";
    const Case cases[] = {
        {"inbox zero",
         zero,
         {"📬 work: Inbox zero", "No new personal or action emails in the last 24h.", "default",
          click}},
        {"only VIP candidates",
         vips_only,
         {"📬 work briefing", "Briefing ready.", "default", click}},
        {"everything",
         full,
         {"📬 work briefing",
          "🌟 1 important, ⚡ 2 action, 📥 1 personal, 👀 1 follow-up\n• Court date\n• Sign the "
          "form\n• RSVP",
          "high", click}},
        {"personal only", personal_only, {"📬 work briefing", "📥 2 personal", "default", click}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PushText push = detail::briefing_push_text(work_account(), c.data, site);
        EXPECT_EQ(push.title, c.expected.title);
        EXPECT_EQ(push.message, c.expected.message);
        EXPECT_EQ(push.priority, c.expected.priority);
        EXPECT_EQ(push.click, c.expected.click);
    }
}

TEST(BriefingPushText, CombinedCases) {
    const std::string error70 = repeat("e", 70);
    struct Case {
        const char* name;
        std::vector<BriefingResult> results;
        PushText expected;
    };
    const Case cases[] = {
        {"three accounts share the headline budget",
         {ok_result("work", 2, 0, 0, 0, {"Court date", "Audit"}), ok_result("home", 0, 0, 0, 0),
          ok_result("side", 0, 1, 3, 1, {"Sign the form"})},
         {"📬 Morning briefing",
          "• work: 🌟2 important\n    — Court date\n• home: inbox zero\n"
          "• side: ⚡1 action, 📥3 personal, 👀1 follow-up\n    — Sign the form",
          "high", "http://h:8000"}},
        {"one success lists up to five, a failure shows its error",
         {ok_result("work", 0, 0, 0, 0, {"a", "b", "c", "d", "e", "f"}), failed("home", error70)},
         {"📬 Morning briefing",
          "• work: inbox zero\n    — a\n    — b\n    — c\n    — d\n    — e\n• home: "
          "⚠️ " +
              repeat("e", 60),
          "default", "http://h:8000"}},
        {"all clear",
         {ok_result("work", 0, 0, 0, 0), ok_result("home", 0, 0, 0, 0)},
         {"📬 All clear", "• work: inbox zero\n• home: inbox zero", "default", "http://h:8000"}},
        {"every account failed",
         {failed("work", ""), failed("home", "Token file missing")},
         {"📬 Morning briefing", "• work: ⚠️ error\n• home: ⚠️ Token file missing",
          "default", "http://h:8000"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PushText push = detail::combined_push_text(c.results, "http://h:8000//");
        EXPECT_EQ(push.title, c.expected.title);
        EXPECT_EQ(push.message, c.expected.message);
        EXPECT_EQ(push.priority, c.expected.priority);
        EXPECT_EQ(push.click, c.expected.click);
    }
}

TEST(BriefingPushSend, BothPushesGoThroughNtfy) {
    testsupport::TempAppHome home;
    FakeNtfy ntfy;
    save_runtime_settings({{"ntfy_topic", "nimbal-email-briefingtest01"},
                           {"ntfy_base_url", ntfy.base_url()},
                           {"site_url", "http://127.0.0.1:8000/"}});
    clear_settings_cache();

    DigestData data;
    data.action_items = {row("Sign the form")};
    EXPECT_TRUE(send_briefing_notification(work_account(), data));
    EXPECT_FALSE(send_combined_notification({})) << "nothing to report";
    EXPECT_TRUE(send_combined_notification({ok_result("work", 1, 0, 0, 0, {"Court date"})}));

    const auto published = ntfy.published();
    ASSERT_EQ(published.size(), 2u);
    EXPECT_EQ(published[0].title, "📬 work briefing");
    EXPECT_EQ(published[0].message, "⚡ 1 action\n• Sign the form");
    EXPECT_EQ(published[0].priority, 4);
    EXPECT_EQ(published[0].click, "http://127.0.0.1:8000/?account=work");
    EXPECT_TRUE(published[0].tags.empty());
    EXPECT_EQ(published[1].title, "📬 Morning briefing");
    EXPECT_EQ(published[1].message, "• work: 🌟1 important\n    — Court date");
    EXPECT_EQ(published[1].click, "http://127.0.0.1:8000");

    ntfy.queue_statuses({500});
    EXPECT_FALSE(send_briefing_notification(work_account(), data)) << "a refused push is false";
}
