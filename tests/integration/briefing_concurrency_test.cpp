// The briefing with many Gmail calls in flight: the same mailbox briefed one call at a time and
// with a dozen at once ends in the same labels, records, digest and push; and under heavy 429s
// and 5xx answers a run still labels every message and sends its digest.
#include "briefing.h"

#include "accounts.h"
#include "database.h"
#include "fakes/fake_ntfy.h"
#include "runtime_settings.h"
#include "setup_wizard.h"
#include "support/gmail_fixture.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

using namespace backend;
using testsupport::FakeNtfy;
using testsupport::GmailFixture;

namespace {

constexpr int64_t MINUTE_MS = 60'000;

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A busy morning: people who write and ask, a confirmed VIP, a snoozed one, automated mail of
// every kind, and sent threads of which some wait for an answer. Subjects are unique.
std::vector<std::string> fill_mailbox(sandbox::GmailEmulator& emu, int64_t base_ms) {
    const char* people[] = {"Ana Lima <ana@lima.br>", "Bo Chen <bo@chen.org>",
                            "Cara Diaz <cara@diaz.es>", "Vip Person <vip@corp.example>",
                            "Snoozy Sam <sam@snooze.example>"};
    const char* automated[] = {"Shop <deals@shop.example>", "noreply@bank.example",
                               "Weekly Digest <newsletter@news.example>",
                               "Parcel Tracking <tracking@parcel.example>",
                               "Receipts <receipts@store.example>"};
    const char* texts[] = {"Can you confirm by Friday? Please reply.", "Photos from the weekend",
                           "Urgent: the contract needs your signature today", "Lunch soon?"};
    std::vector<std::string> ids;
    for (int i = 0; i < 40; ++i) {
        sandbox::NewMessage m;
        m.to = emu.email();
        m.internal_date_ms = base_ms - int64_t{i} * 7 * MINUTE_MS;
        if (i % 3 != 2) {
            m.from = people[i % 5];
            m.subject = std::string(i % 4 == 0 ? "Question " : "Note ") + std::to_string(i);
            m.text = texts[i % 4];
        } else {
            m.from = automated[i % 5];
            m.subject = "Your receipt and order update #" + std::to_string(i);
            m.text = "Your order has shipped. Total $12.00. Unsubscribe at any time.";
        }
        ids.push_back(emu.add_message(m));
    }
    for (int i = 0; i < 6; ++i) {
        sandbox::NewMessage sent;
        sent.from = emu.email();
        sent.to = "client" + std::to_string(i) + "@corp.example";
        sent.subject = "Proposal " + std::to_string(i);
        sent.text = "Any thoughts?";
        sent.labels = {"SENT"};
        sent.internal_date_ms = base_ms - int64_t{i + 1} * 60 * MINUTE_MS;
        const std::string id = emu.add_message(sent);
        if (i % 2) continue;
        sandbox::NewMessage reply;
        reply.from = "Client <" + sent.to + ">";
        reply.to = emu.email();
        reply.subject = "Re: Proposal " + std::to_string(i);
        reply.text = "Looks good.";
        reply.labels = {"INBOX"};
        reply.thread_id = emu.message_json(id)["threadId"].get<std::string>();
        reply.internal_date_ms = sent.internal_date_ms + MINUTE_MS;
        emu.add_message(reply);
    }
    return ids;
}

void add_vip(const std::string& email, const std::string& status) {
    session_scope([&](Session& s) {
        auto stmt = s.write("INSERT INTO vip_entries (account_name, email, status, added_at) "
                            "VALUES ('work', ?, ?, '2025-01-01 00:00:00.000000')");
        stmt.bind(1, email);
        stmt.bind(2, status);
        stmt.exec();
    });
}

// Everything a run leaves behind, keyed by subject (message ids differ between mailboxes).
struct Outcome {
    std::map<std::string, std::set<std::string>> labels;
    std::vector<std::string> records; // in the order they were written
    std::string digest_subject, digest_html;
    std::vector<std::string> pushes;
    int processed = 0, important = 0, action_needed = 0, personal = 0, follow_ups = 0;
    bool digest_sent = false;
};

Outcome snapshot(GmailFixture& gmail, const FakeNtfy& ntfy, const BriefingResult& result) {
    Outcome o;
    auto& emu = gmail.emulator();
    session_scope([&](Session& s) {
        auto q = s.query("SELECT gmail_msg_id, subject, sender_email, classified_label, "
                         "classifier_used, briefed FROM email_records ORDER BY id");
        while (q.executeStep()) {
            const std::string subject = q.getColumn(1).getString();
            o.records.push_back(subject + "|" + q.getColumn(2).getString() + "|" +
                                q.getColumn(3).getString() + "|" + q.getColumn(4).getString() +
                                "|" + std::to_string(q.getColumn(5).getInt()));
            const auto names = emu.label_names(q.getColumn(0).getString());
            o.labels[subject] = {names.begin(), names.end()};
        }
    });
    for (const auto& sent : emu.sent_messages()) {
        if (sent.to != emu.email()) continue;
        o.digest_subject = sent.subject;
        // The time of day it was written differs between the runs.
        o.digest_html = std::regex_replace(sent.html, std::regex(R"(\d{1,2}:\d{2}\s?[AP]M)"), "T");
    }
    for (const auto& p : ntfy.published())
        o.pushes.push_back(p.title + "\n" + p.message + "\n" + std::to_string(p.priority));
    o.processed = result.messages_processed;
    o.important = result.important;
    o.action_needed = result.action_needed;
    o.personal = result.personal;
    o.follow_ups = result.follow_ups;
    o.digest_sent = result.digest_sent;
    return o;
}

Outcome brief(int in_flight, int64_t base_ms) {
    GmailFixture gmail;
    init_db();
    create_missing_labels(*get_account_manager()->get_client("work"));
    FakeNtfy ntfy;
    save_runtime_settings(
        {{"ntfy_topic", "nimbal-email-concurrency1"}, {"ntfy_base_url", ntfy.base_url()}});
    clear_settings_cache();
    fill_mailbox(gmail.emulator(), base_ms);
    add_vip("vip@corp.example", "confirmed");
    add_vip("sam@snooze.example", "snoozed");
    const int previous = detail::set_briefing_concurrency(in_flight);
    const BriefingResult result = run_briefing(get_settings()->account("work"));
    detail::set_briefing_concurrency(previous);
    EXPECT_FALSE(result.error) << *result.error;
    return snapshot(gmail, ntfy, result);
}

} // namespace

TEST(BriefingConcurrency, OneCallAtATimeAndManyInFlightEndTheSame) {
    const int64_t base = now_ms() - 5 * MINUTE_MS;
    const Outcome sequential = brief(1, base);
    const Outcome concurrent = brief(12, base);

    ASSERT_EQ(sequential.processed, 40);
    EXPECT_EQ(concurrent.processed, sequential.processed);
    EXPECT_EQ(concurrent.labels, sequential.labels);
    EXPECT_EQ(concurrent.records, sequential.records) << "same rows, written in the same order";
    EXPECT_EQ(concurrent.digest_subject, sequential.digest_subject);
    EXPECT_EQ(concurrent.digest_html, sequential.digest_html) << "same rows in the same order";
    EXPECT_EQ(concurrent.pushes, sequential.pushes);
    EXPECT_EQ(std::tie(concurrent.important, concurrent.action_needed, concurrent.personal,
                       concurrent.follow_ups, concurrent.digest_sent),
              std::tie(sequential.important, sequential.action_needed, sequential.personal,
                       sequential.follow_ups, sequential.digest_sent));

    // The fixture is rich enough to show a difference: a VIP label, several categories, the
    // follow-ups and a VIP suggestion all reach the results.
    EXPECT_TRUE(sequential.labels.at("Note 3").count("Nimbal/VIP"));
    std::set<std::string> categories;
    for (const auto& [subject, names] : sequential.labels) {
        EXPECT_TRUE(names.count("Nimbal/Briefed")) << subject;
        categories.insert(names.begin(), names.end());
    }
    EXPECT_GE(categories.size(), 6u);
    EXPECT_EQ(sequential.follow_ups, 3);
    EXPECT_TRUE(sequential.digest_sent);
    ASSERT_EQ(sequential.pushes.size(), 1u);
}

// Gmail refusing for quota at every turn (its limit far below what a dozen callers ask, the
// product's pacer off so that the refusals happen), a 503 answered twice to every third label
// change, a dropped connection to every fifth fetch, and the digest's send refused twice for
// quota: the run labels every message and sends its digest all the same.
TEST(BriefingConcurrency, UnderHeavy429sAnd5xxEveryMessageIsLabelledAndTheDigestSent) {
    GmailFixture gmail;
    init_db();
    create_missing_labels(*get_account_manager()->get_client("work"));
    auto& emu = gmail.emulator();
    detail::CallPolicy policy = testsupport::test_call_policy();
    policy.attempts = 10;
    policy.first_pause = std::chrono::milliseconds(40);
    policy.longest_pause = std::chrono::milliseconds(400);
    detail::set_call_policy(policy);
    const auto ids = fill_mailbox(emu, now_ms() - 5 * MINUTE_MS);
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i % 3 == 0)
            emu.add_fault({.method = "POST",
                           .path = "*/messages/" + ids[i] + "/modify",
                           .status = 503,
                           .count = 2});
        if (i % 5 == 0)
            emu.add_fault({.method = "GET",
                           .path = "*/messages/" + ids[i],
                           .count = 1,
                           .close_connection = true});
    }
    emu.add_fault({.method = "POST", .path = "*/messages/send", .status = 429, .count = 2});
    sandbox::Knobs knobs = emu.knobs();
    knobs.quota_enabled = true;
    knobs.quota_units_per_second = 400;
    knobs.quota_burst_units = 150; // a send costs 100
    emu.set_knobs(knobs);
    emu.clear_calls();

    const int previous = detail::set_briefing_concurrency(12);
    const BriefingResult result = run_briefing(get_settings()->account("work"));
    detail::set_briefing_concurrency(previous);

    EXPECT_FALSE(result.error);
    EXPECT_EQ(result.messages_processed, 40);
    EXPECT_TRUE(result.digest_sent);
    for (const auto& id : ids) {
        const auto names = emu.label_names(id);
        // Added with the category label in one change: one is there only with the other.
        EXPECT_NE(std::find(names.begin(), names.end(), "Nimbal/Briefed"), names.end()) << id;
    }
    int refused_for_quota = 0, server_errors = 0;
    for (const auto& call : emu.calls()) {
        refused_for_quota += call.status == 429;
        server_errors += call.status >= 500;
    }
    EXPECT_GT(refused_for_quota, 20) << "the run was under real quota pressure";
    EXPECT_GE(server_errors, 28) << "every injected 503 was met";
}
