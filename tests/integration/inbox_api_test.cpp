// The triaged inbox over real HTTP against the Gmail emulator and a real database file: the
// lists and counts the dashboard reads, and archive, sort (with its sender rule and background
// re-label) and the VIP list, texts and statuses included.
#include "accounts.h"
#include "config.h"
#include "database.h"
#include "support/background.h"
#include "support/gmail_fixture.h"
#include "support/running_app.h"
#include "support/text.h"
#include "support/timeutil.h"
#include "triage.h"

#include <gtest/gtest.h>

#include <date/date.h>

#include <algorithm>

using namespace backend;
using namespace support;
using testsupport::GmailFixture;
using testsupport::RunningApp;
using Json = nlohmann::json;

namespace {

// Throws on a body that is not JSON, which fails the test at that call.
Json j(const http::Response& r) {
    return Json::parse(r.body);
}

// Takes fractions, so 1.5 becomes 5,400,000,000 microseconds before it is subtracted. The result
// is text in the store's own timestamp format.
std::string hours_ago(double hours) {
    return format_db_timestamp(utc_now() -
                               std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::duration<double, std::ratio<3600>>(hours)));
}

// Keeps the order of the list, so comparing with a vector of ids checks the sorting as well. Every
// entry must have a msg_id, because a const json cannot create a missing key.
std::vector<std::string> ids_of(const Json& list) {
    std::vector<std::string> ids;
    for (const auto& e : list)
        ids.push_back(e["msg_id"]);
    return ids;
}

// A JSON array of strings converts to the vector implicitly, so response fields such as
// gmail_labels can be passed in directly.
bool has(const std::vector<std::string>& v, const std::string& x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

// Account "work" reads the emulator's mailbox, whose configured labels exist; "paused" is
// disabled. Messages are added to Gmail and recorded as the briefing records them.
class InboxApiTest : public ::testing::Test {
  protected:
    // The accounts file is written first, because the account manager and the app both work from
    // it. The app starts last, when the mailbox already has its labels.
    void SetUp() override {
        gmail.home().set_accounts_yaml(
            "accounts:\n"
            "  - {name: work, email: " +
            gmail.emulator().email() +
            ", enabled: true, classifier: heuristic}\n"
            "  - {name: paused, email: paused@example.org, enabled: false}\n");
        const auto client = get_account_manager()->get_client("work");
        // Sorting looks a label up by its Gmail name, and one that Gmail does not have is answered
        // with 404. Each configured label is therefore created in the emulator up front.
        for (const auto& label : get_settings()->labels)
            client->call("POST", "labels", {}, Json{{"name", label.name}});
        app = std::make_unique<RunningApp>();
    }

    // A Gmail message from `from` recorded with `category`, received `age_hours` ago.
    std::string add(const std::string& from, const std::string& category, double age_hours = 1,
                    const std::string& subject = "Hello",
                    const std::vector<std::string>& labels = {"INBOX"}) {
        // The message goes to Gmail first, because the id it gets there is the key of the stored
        // record. Both sides then describe the same mail, and a test can compare them.
        sandbox::NewMessage m;
        m.from = from;
        m.subject = subject;
        m.text = "Body of " + subject;
        m.labels = labels;
        const std::string id = gmail.emulator().add_message(m);
        EmailRecord r;
        r.account_name = "work";
        r.gmail_msg_id = id;
        r.thread_id = "t-" + id;
        const auto at = from.find('<');
        r.sender_email = to_lower_ascii(
            at == std::string::npos ? from : from.substr(at + 1, from.size() - at - 2));
        r.sender_name = at == std::string::npos ? "" : from.substr(0, at - 1);
        r.subject = subject;
        r.snippet = "snippet of " + subject;
        r.received_at = hours_ago(age_hours);
        r.classified_label = category;
        r.classifier_used = "heuristic";
        r.briefed = true;
        upsert_email_record(r);
        return id;
    }

    // Asks the emulator itself and not the API, so a test sees what really changed in the mailbox.
    std::vector<std::string> gmail_labels(const std::string& id) {
        return gmail.emulator().label_names(id);
    }

    http::Response post(const std::string& path, const Json& body) {
        return app->send("POST", path, body.dump());
    }

    // Takes the label's Gmail name, such as "Nimbal/Noise", while the store records the category
    // key, here "noise".
    http::Response sort(const std::string& id, const std::string& label) {
        return post("/api/accounts/work/label", {{"msg_id", id}, {"label_name", label}});
    }

    // Sees only the rows that the diagnostics route lists as recent, so look soon after the
    // action.
    std::vector<std::string> recorded_events() {
        std::vector<std::string> names;
        const Json diagnostics = j(app->get("/api/diagnostics"));
        for (const auto& row : diagnostics["recent"])
            names.push_back(row["event_name"]);
        return names;
    }

    // Declared before app, so the app is destroyed first and the emulator and home outlive it.
    GmailFixture gmail;
    // A pointer because the app may only be built once SetUp has written the accounts and labels.
    std::unique_ptr<RunningApp> app;
};

TEST_F(InboxApiTest, InboxRoutesEachMessageToOneListNewestFirst) {
    // Only a confirmed sender moves mail to the VIP list. The snoozed one is here to show that its
    // mail stays in its own category.
    set_vip_status("work", "vip@friends.org", "confirmed");
    set_vip_status("work", "snoozed@friends.org", "snoozed");
    // Added before the newer one but dated 30 hours back, so the expected order cannot come from
    // insertion.
    const auto older = add("Ana <ana@x.org>", "important", 30);
    // The subject holds HTML entities, which the inbox must hand out decoded.
    const auto newer = add("Bo <bo@x.org>", "important", 2, "Tom &amp; Jerry &#8211; &lt;3");
    const auto action = add("Cy <cy@x.org>", "action_needed");
    const auto personal = add("Di <di@x.org>", "personal");
    const auto follow = add("Ed <ed@x.org>", "follow_up");
    const auto vip_work = add("Vip <vip@friends.org>", "work");
    const auto vip_news = add("Vip <vip@friends.org>", "newsletters");
    const auto snoozed = add("Sn <snoozed@friends.org>", "personal");
    const auto vip_key = add("Fa <fa@x.org>", "vip");
    const auto briefed = add("Gu <gu@x.org>", "briefed");
    const auto unknown = add("Ha <ha@x.org>", "work");
    const auto no_sender = add("", "action_needed");
    const auto own = add("Me <" + gmail.emulator().email() + ">", "important");
    // 169 hours old, one hour past the 168 of the week.
    const auto old = add("Old <old@x.org>", "important", 24 * 7 + 1);
    const auto archived = add("Ar <ar@x.org>", "important");
    dismiss_email_record("work", archived);
    // Categories that the inbox does not list at all. Their absence shows in the exact comparisons
    // and in the size of the uncategorized list further down.
    std::vector<std::string> hidden;
    for (const char* bucket :
         {"noise", "orders", "receipts", "promotions", "newsletters", "notifications"})
        hidden.push_back(add("Hi <hi@x.org>", bucket));
    // A stored record without received_at, and with no message behind it in Gmail. It must be left
    // out of the lists and must not break the request.
    EmailRecord undated;
    undated.account_name = "work";
    undated.gmail_msg_id = "undated";
    undated.classified_label = "important";
    upsert_email_record(undated);

    const auto r = app->get("/api/accounts/work/inbox");
    ASSERT_EQ(r.status, 200) << r.body;
    const Json inbox = j(r);
    // nlohmann::json sorts keys; the order on the wire is checked on the raw body.
    EXPECT_LT(r.body.find("\"important\""), r.body.find("\"action_needed\""));
    EXPECT_LT(r.body.find("\"action_needed\""), r.body.find("\"personal\""));
    EXPECT_LT(r.body.find("\"personal\""), r.body.find("\"vip\""));
    EXPECT_LT(r.body.find("\"vip\""), r.body.find("\"follow_up\""));
    EXPECT_LT(r.body.find("\"follow_up\""), r.body.find("\"uncategorized\""));

    EXPECT_EQ(ids_of(inbox["important"]), (std::vector<std::string>{newer, older}));
    // Both are dated one hour back from the moment they were added, so the one added later is the
    // newer and comes first. The personal list below relies on the same thing.
    EXPECT_EQ(ids_of(inbox["action_needed"]), (std::vector<std::string>{no_sender, action}));
    EXPECT_EQ(ids_of(inbox["personal"]), (std::vector<std::string>{snoozed, personal}));
    // The confirmed sender's work mail moves here, while the newsletter from the same sender stays
    // hidden: a hidden category outweighs the VIP status.
    EXPECT_EQ(ids_of(inbox["vip"]), (std::vector<std::string>{vip_work}));
    EXPECT_EQ(ids_of(inbox["follow_up"]), (std::vector<std::string>{follow}));
    const auto rest = ids_of(inbox["uncategorized"]);
    // Mail filed under "vip" from an unconfirmed sender, under "briefed" or under "work" has no
    // list of its own and falls through to this one. The count proves that nothing else did.
    EXPECT_EQ(rest.size(), 3u);
    for (const auto& id : {vip_key, briefed, unknown})
        EXPECT_TRUE(has(rest, id)) << id;
    for (const auto& list : inbox)
        for (const auto& id : {vip_news, own, old, archived, std::string("undated")})
            EXPECT_FALSE(has(ids_of(list), id)) << id;

    const Json& first = inbox["important"][0];
    EXPECT_EQ(first["subject"], "Tom & Jerry \u2013 <3");
    EXPECT_EQ(first["sender_name"], "Bo");
    EXPECT_EQ(first["sender_email"], "bo@x.org");
    EXPECT_EQ(first["thread_id"], "t-" + newer);
    EXPECT_EQ(first["category"], "important");
    EXPECT_EQ(first["classifier_used"], "heuristic");
    EXPECT_EQ(first["account_name"], "work");
    const std::string received = first["received_at"];
    // Position 10 follows the ten characters of the date, where ISO 8601 puts the T. The length
    // check keeps a short value from being indexed out of range.
    EXPECT_EQ(received.size() >= 19 ? received[10] : ' ', 'T') << received;
    EXPECT_EQ(received.find('+'), std::string::npos) << "no offset: " << received;
    EXPECT_LT(r.body.find("\"msg_id\""), r.body.find("\"account_name\""));

    EXPECT_EQ(app->get("/api/accounts/ghost/inbox").body, R"({"detail":"Unknown account: ghost"})");
}

TEST_F(InboxApiTest, SummaryAndStatsCountEveryConfiguredLabelInOrder) {
    add("A <a@x.org>", "important", 1);
    const auto archived = add("B <b@x.org>", "important", 2);
    dismiss_email_record("work", archived);
    add("C <c@x.org>", "newsletters", 3);
    // The ages straddle the two windows: 48 hours is outside the summary's day but inside the 168
    // hours of the stats, and 192 hours is outside both.
    add("D <d@x.org>", "personal", 48);
    add("E <e@x.org>", "noise", 24 * 8);
    add("F <f@x.org>", "other", 1); // not a configured label key: not reported
    add("G <g@x.org>", "", 1);

    const Json summary = j(app->get("/api/accounts/work/summary"));
    EXPECT_EQ(summary["name"], "work");
    EXPECT_EQ(summary["email"], gmail.emulator().email());
    EXPECT_EQ(summary["last_briefing_at"], nullptr);
    EXPECT_EQ(summary["last_briefing_processed"], 0);
    const auto& labels = get_settings()->labels;
    // One entry for each configured label, in configuration order, zero counts included. Mail with
    // another category or an empty one therefore has no entry to appear in.
    ASSERT_EQ(summary["label_counts"].size(), labels.size());
    std::map<std::string, int> day;
    for (size_t i = 0; i < labels.size(); ++i) {
        EXPECT_EQ(summary["label_counts"][i]["key"], labels[i].key);
        EXPECT_EQ(summary["label_counts"][i]["name"], labels[i].name);
        day[labels[i].key] = summary["label_counts"][i]["count"];
    }
    EXPECT_EQ(day["important"], 2) << "archived mail counts";
    EXPECT_EQ(day["newsletters"], 1) << "hidden buckets count";
    EXPECT_EQ(day["personal"], 0) << "older than 24 hours";
    EXPECT_EQ(day["noise"], 0);

    const Json stats = j(app->get("/api/accounts/work/stats"));
    EXPECT_EQ(stats["window_hours"], 168);
    std::map<std::string, int> week;
    for (const auto& c : stats["label_counts"])
        week[c["key"]] = c["count"];
    EXPECT_EQ(week["important"], 2);
    EXPECT_EQ(week["personal"], 1);
    EXPECT_EQ(week["noise"], 0) << "older than the week";

    // Starting and finishing a run are separate writes: the first yields the id under which the
    // outcome is then recorded. The summary is fetched again afterwards, because the earlier one
    // was read before any run existed.
    const long long run = insert_briefing_run("work", "scheduled");
    BriefingRun outcome;
    outcome.messages_processed = 7;
    outcome.action_needed = 2;
    outcome.summary = "All quiet.";
    finish_briefing_run(run, outcome);
    const Json after = j(app->get("/api/accounts/work/summary"));
    EXPECT_EQ(after["last_briefing_processed"], 7);
    EXPECT_TRUE(after["last_briefing_at"].is_string());

    const Json last = j(app->get("/api/accounts/work/last-briefing"));
    EXPECT_EQ(last["triggered_by"], "scheduled");
    EXPECT_EQ(last["messages_processed"], 7);
    EXPECT_EQ(last["action_needed"], 2);
    EXPECT_EQ(last["summary"], "All quiet.");
    EXPECT_EQ(last["is_stale"], false) << "it started just now";
    EXPECT_EQ(last["error"], nullptr);
}

TEST_F(InboxApiTest, LastBriefingWithoutAnyRun) {
    const auto r = app->get("/api/accounts/work/last-briefing");
    // With no run on record, the answer is stale on weekdays and not at weekends, so the expected
    // text depends on the current UTC day.
    const date::weekday today{date::floor<date::days>(utc_now())};
    const bool weekend = today == date::Saturday || today == date::Sunday;
    // Compares the raw body, which pins the order of the keys and the explicit nulls as well as
    // the values.
    EXPECT_EQ(r.body, std::string(R"({"started_at":null,"finished_at":null,"triggered_by":null,)") +
                          R"("messages_processed":0,"action_needed":0,"personal":0,)" +
                          R"("follow_ups":0,"digest_sent":false,"notification_sent":false,)" +
                          R"("is_stale":)" + (weekend ? "false" : "true") +
                          R"(,"error":null,"summary":null})");
}

TEST_F(InboxApiTest, MessageBodyComesFromGmail) {
    const auto id = add("A <a@x.org>", "important", 1, "Minutes");
    const auto r = app->get("/api/accounts/work/messages/" + id + "/body");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(j(r)["msg_id"], id);
    EXPECT_EQ(j(r)["body"], "Body of Minutes\r\n") << "the text part as sent";

    // Deleting the token file is followed by a reset of the account manager, so that the next
    // request builds its client without a token. Reading a body then answers 401, whereas
    // archiving in the same state answers 502.
    std::filesystem::remove(gmail.token_path());
    reset_account_manager();
    EXPECT_EQ(app->get("/api/accounts/work/messages/" + id + "/body").status, 401);
}

TEST_F(InboxApiTest, ArchiveRemovesInboxInGmailAndHidesTheMessage) {
    // Carries a second label beside INBOX, so the message still has a label once INBOX is taken
    // away.
    const auto id = add("A <a@x.org>", "important", 1, "Hi", {"INBOX", "UNREAD"});
    const auto r = post("/api/accounts/work/archive", {{"msg_id", id}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body,
              R"({"msg_id":")" + id + R"(","archived":true,"detail":"Removed from inbox"})");
    EXPECT_FALSE(has(gmail_labels(id), "INBOX"));
    // The record is kept and only marked as dismissed, which is what takes it off the inbox list.
    EXPECT_TRUE(find_email_record("work", id)->dismissed_at.has_value());
    EXPECT_TRUE(j(app->get("/api/accounts/work/inbox"))["important"].empty());
    EXPECT_TRUE(has(recorded_events(), "triage_archive"));

    // A message Gmail knows but the store does not is archived all the same.
    sandbox::NewMessage bare;
    bare.from = "z@x.org";
    const auto unstored = gmail.emulator().add_message(bare);
    // There is no record to dismiss here, so success depends on the Gmail call alone.
    EXPECT_EQ(post("/api/accounts/work/archive", {{"msg_id", unstored}}).status, 200);
}

TEST_F(InboxApiTest, ArchiveAndSortRefusals) {
    const auto id = add("A <a@x.org>", "important");
    // One body serves both routes: the label_name that archiving has no use for does not alter the
    // 409.
    for (const char* path : {"/api/accounts/paused/archive", "/api/accounts/paused/label"}) {
        const auto r = post(path, {{"msg_id", id}, {"label_name", "Nimbal/Noise"}});
        EXPECT_EQ(r.status, 409) << path;
        EXPECT_EQ(j(r)["detail"], "Account paused is disabled");
    }
    EXPECT_EQ(post("/api/accounts/work/archive", Json::object()).status, 422);
    EXPECT_EQ(post("/api/accounts/work/label", {{"msg_id", id}}).status, 422);

    const auto missing = sort(id, "Nimbal/Nope");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(j(missing)["detail"], "Label not found in Gmail: Nimbal/Nope");

    // The fault repeats as often as the retry policy makes attempts. With fewer, a later attempt
    // would succeed and the archive would go through.
    gmail.emulator().add_fault({.method = "POST",
                                .path = "*/modify",
                                .status = 500,
                                .count = backend::detail::call_policy().attempts});
    const auto failed = post("/api/accounts/work/archive", {{"msg_id", id}});
    EXPECT_EQ(failed.status, 502);
    EXPECT_EQ(j(failed)["detail"].get<std::string>().rfind("Gmail archive failed: ", 0), 0u)
        << failed.body;
    // The store may be marked only once Gmail has accepted the change. Otherwise the message would
    // vanish from the dashboard while still sitting in the Gmail inbox.
    EXPECT_FALSE(find_email_record("work", id)->dismissed_at.has_value());

    // A single fault is enough, because a 400 is final: had the call been repeated, the second
    // attempt would have met no fault and the label would have been applied.
    gmail.emulator().add_fault({.method = "POST", .path = "*/modify", .status = 400, .count = 1});
    const auto refused = sort(id, "Nimbal/Noise");
    // A refusal by Gmail is reported inside a 200 with applied set to false, unlike the failed
    // archive above, and the stored category stays as it was.
    ASSERT_EQ(refused.status, 200);
    EXPECT_EQ(j(refused)["applied"], false);
    EXPECT_EQ(j(refused)["detail"], "Gmail rejected the label call");
    EXPECT_EQ(j(refused)["gmail_labels"], Json::array());
    EXPECT_EQ(find_email_record("work", id)->classified_label, "important");

    std::filesystem::remove(gmail.token_path());
    reset_account_manager();
    const auto no_token = post("/api/accounts/work/archive", {{"msg_id", id}});
    EXPECT_EQ(no_token.status, 502);
    EXPECT_FALSE(j(no_token)["detail"].get<std::string>().empty());
}

TEST_F(InboxApiTest, SortTeachesTheSenderAndRelabelsItsOtherMail) {
    const auto sorted = add("Shop <deals@shop.com>", "personal", 1, "Sale", {"INBOX"});
    const auto earlier = add("Shop <deals@shop.com>", "important", 40, "Old sale", {"INBOX"});
    // Dismissed mail of the same sender is re-labelled too, so it belongs to the number queued
    // below.
    const auto archived = add("Shop <deals@shop.com>", "action_needed", 50, "Older", {"INBOX"});
    dismiss_email_record("work", archived);
    const auto other = add("Ana <ana@x.org>", "personal");
    // The sorted message carries a stale category label that the sort must take away.
    get_account_manager()->get_client("work")->apply_label(
        sorted, gmail.emulator().label_id("Nimbal/Personal"));

    const auto r = sort(sorted, "Nimbal/Promotions");
    ASSERT_EQ(r.status, 200) << r.body;
    const Json body = j(r);
    EXPECT_EQ(body["applied"], true);
    EXPECT_EQ(body["detail"], "Label applied");
    // The two other messages of the sender, one of them archived. The sorted message was handled
    // by the request itself, and Ana's mail has another sender.
    EXPECT_EQ(body["retro_queued"], 2);
    EXPECT_EQ(body["sender_rule_for"], "deals@shop.com");
    EXPECT_TRUE(has(body["gmail_labels"], "Nimbal/Promotions"));
    EXPECT_TRUE(has(body["gmail_labels"], "INBOX")) << "system labels stay";
    EXPECT_FALSE(has(body["gmail_labels"], "Nimbal/Personal"));
    EXPECT_LT(r.body.find("\"msg_id\""), r.body.find("\"sender_rule_for\""));

    // The rest of the sender's mail is re-labelled after the response has gone out, so its state
    // may only be checked once the background work is done.
    BackgroundTasks::wait_idle();
    const auto rec = find_email_record("work", sorted);
    EXPECT_EQ(rec->classified_label, "promotions");
    EXPECT_EQ(rec->classifier_used, "manual");
    for (const auto& id : {earlier, archived}) {
        EXPECT_EQ(find_email_record("work", id)->classified_label, "promotions") << id;
        // A different marker from the "manual" of the message the user sorted, so records changed
        // as a consequence can be told apart.
        EXPECT_EQ(find_email_record("work", id)->classifier_used, "manual_retro") << id;
        EXPECT_TRUE(has(gmail_labels(id), "Nimbal/Promotions")) << id;
    }
    EXPECT_EQ(find_email_record("work", other)->classified_label, "personal");
    const auto rules = find_sender_rules("work", {"deals@shop.com"});
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].category_key, "promotions");
    EXPECT_EQ(rules[0].source, "manual");
    EXPECT_TRUE(has(recorded_events(), "triage_label_applied"));

    // Sorting the sender again overwrites the rule and keeps its creation time.
    const auto created = rules[0].created_at;
    // The roles are swapped: the message sorted first is now one of those changed in the
    // background. It must gain the new label and also lose the one from the first sort.
    ASSERT_EQ(sort(earlier, "Nimbal/Noise").status, 200);
    BackgroundTasks::wait_idle();
    const auto again = find_sender_rules("work", {"deals@shop.com"});
    EXPECT_EQ(again[0].category_key, "noise");
    EXPECT_EQ(again[0].created_at, created);
    EXPECT_EQ(find_email_record("work", sorted)->classified_label, "noise");
    EXPECT_TRUE(has(gmail_labels(sorted), "Nimbal/Noise"));
    EXPECT_FALSE(has(gmail_labels(sorted), "Nimbal/Promotions"));
}

TEST_F(InboxApiTest, SortsThatTeachNothing) {
    const auto first = add("New <new@x.org>", "personal");
    // A single message is enough to create the sender rule, even with nothing else to re-label.
    const Json lone = j(sort(first, "Nimbal/Work"));
    EXPECT_EQ(lone["retro_queued"], 0) << "no other mail of the sender";
    EXPECT_EQ(lone["sender_rule_for"], "new@x.org");

    // A Gmail label outside the configuration is only added.
    get_account_manager()->get_client("work")->call("POST", "labels", {}, Json{{"name", "Travel"}});
    const auto travel = add("T <t@x.org>", "personal");
    // A second message from the same sender, so that the zero for retro_queued cannot be put down
    // to a lack of other mail.
    add("T <t@x.org>", "personal");
    const Json plain = j(sort(travel, "Travel"));
    EXPECT_EQ(plain["applied"], true);
    EXPECT_EQ(plain["retro_queued"], 0);
    EXPECT_EQ(plain["sender_rule_for"], nullptr);
    EXPECT_EQ(find_email_record("work", travel)->classified_label, "personal");
    EXPECT_TRUE(find_sender_rules("work", {"t@x.org"}).empty());

    // The VIP label keeps the category labels, confirms the sender, moves the message.
    const auto vip = add("Kim <Kim@X.org>", "personal");
    get_account_manager()->get_client("work")->apply_label(
        vip, gmail.emulator().label_id("Nimbal/Personal"));
    const Json promoted = j(sort(vip, "Nimbal/VIP"));
    EXPECT_EQ(promoted["sender_rule_for"], nullptr);
    EXPECT_TRUE(has(gmail_labels(vip), "Nimbal/Personal"));
    EXPECT_TRUE(has(gmail_labels(vip), "Nimbal/VIP"));
    EXPECT_EQ(find_email_record("work", vip)->classified_label, "personal");
    // The stored category is still "personal". The message is on this list because its sender is
    // now a confirmed VIP.
    EXPECT_EQ(ids_of(j(app->get("/api/accounts/work/inbox"))["vip"]),
              (std::vector<std::string>{vip}));

    // The briefed label takes the message off the dashboard.
    const auto done = add("Lu <lu@x.org>", "important");
    EXPECT_EQ(j(sort(done, "Nimbal/Briefed"))["applied"], true);
    // The record is dismissed as if archived, but its category stays, so it still counts as
    // important.
    EXPECT_TRUE(find_email_record("work", done)->dismissed_at.has_value());
    EXPECT_EQ(find_email_record("work", done)->classified_label, "important");

    // A message with no record: Gmail changes, nothing is learnt.
    sandbox::NewMessage bare;
    bare.from = "q@x.org";
    const auto unstored = gmail.emulator().add_message(bare);
    const Json nothing = j(sort(unstored, "Nimbal/Noise"));
    EXPECT_EQ(nothing["applied"], true);
    EXPECT_EQ(nothing["retro_queued"], 0);
    EXPECT_EQ(nothing["sender_rule_for"], nullptr);
    EXPECT_TRUE(has(gmail_labels(unstored), "Nimbal/Noise"));
}

// The user sorts a sender twice while the first background re-label is still under way: the
// first stops, and every message of the sender ends in the second category, in Gmail and in
// the store, with no message left in the first one.
TEST_F(InboxApiTest, OverlappingSortsOfOneSenderEndInTheLastCategory) {
    std::vector<std::string> ids;
    for (int i = 0; i < 12; ++i)
        ids.push_back(add("Pat <pat@x.org>", "personal", 1 + i, "M" + std::to_string(i)));
    sandbox::Knobs slow;
    // Delays each emulator answer by 15 ms, which keeps the first re-label of eleven messages busy
    // while the second sort arrives.
    slow.latency_ms = 15;
    gmail.emulator().set_knobs(slow);

    // Twelve messages less the one being sorted leaves eleven.
    ASSERT_EQ(j(sort(ids[0], "Nimbal/Work"))["retro_queued"], 11);
    // Sorts a different message, so the eleven queued now include ids[0], which the first sort had
    // already put under Work.
    ASSERT_EQ(j(sort(ids[1], "Nimbal/Noise"))["retro_queued"], 11);
    BackgroundTasks::wait_idle();
    for (const auto& id : ids) {
        EXPECT_EQ(find_email_record("work", id)->classified_label, "noise") << id;
        const auto labels = gmail_labels(id);
        // Both labels are checked: a job that stopped halfway or finished late would leave a
        // message with the old one, or with two category labels at once.
        EXPECT_TRUE(has(labels, "Nimbal/Noise")) << id;
        EXPECT_FALSE(has(labels, "Nimbal/Work")) << id;
    }
    EXPECT_EQ(find_sender_rules("work", {"pat@x.org"})[0].category_key, "noise");
}

TEST_F(InboxApiTest, ARefusedSortLeavesTheRunningReLabelOfItsSenderAlone) {
    std::vector<std::string> ids;
    for (int i = 0; i < 12; ++i)
        ids.push_back(add("Pat <pat@x.org>", "personal", 1 + i, "M" + std::to_string(i)));
    sandbox::Knobs slow;
    slow.latency_ms = 15;
    gmail.emulator().set_knobs(slow);

    ASSERT_EQ(j(sort(ids[0], "Nimbal/Work"))["retro_queued"], 11);
    // The re-label of the other eleven is under way when Gmail refuses a second sort (of the
    // one message the re-label leaves out).
    sandbox::FaultRule refuse;
    refuse.method = "POST";
    refuse.path = "*/messages/" + ids[0] + "/modify";
    refuse.status = 400;
    gmail.emulator().add_fault(refuse);
    const Json refused = j(sort(ids[0], "Nimbal/Noise"));
    ASSERT_EQ(refused["applied"], false);
    BackgroundTasks::wait_idle();
    // Starts at 1 because ids[0] is the message that the user sorted directly. The other eleven
    // must all have been finished by the first job, which a refused sort has no right to stop.
    for (size_t i = 1; i < ids.size(); ++i) {
        EXPECT_EQ(find_email_record("work", ids[i])->classified_label, "work") << i;
        EXPECT_TRUE(has(gmail_labels(ids[i]), "Nimbal/Work")) << i;
    }
    // The rule may change only after Gmail has accepted the label, so it still names the first
    // category.
    EXPECT_EQ(find_sender_rules("work", {"pat@x.org"})[0].category_key, "work");
}

TEST_F(InboxApiTest, StatsCountEachDayOfTheWeek) {
    std::map<std::string, std::map<std::string, int>> expected; // day -> category -> count
    // Ages in hours. The pairs at 1 and 1.5 and at 50 and 50.5 usually share a day, which tests
    // adding up within a category and keeping two categories apart.
    const std::pair<double, const char*> mail[] = {{1, "personal"}, {1.5, "personal"},
                                                   {26, "work"},    {50, "noise"},
                                                   {50.5, "work"},  {200, "work"}};
    for (const auto& [age, category] : mail) {
        const std::string id = add("Pat <pat@x.org>", category, age);
        // The day is taken from the stored timestamp and not worked out from the age, so a run
        // shortly after midnight, when mail one hour old belongs to yesterday, still expects the
        // right day.
        const std::string day = find_email_record("work", id)->received_at->substr(0, 10);
        // Seven calendar days are today and the six before it, so mail less than 144 hours old
        // falls within them at whatever time of day the test runs. The one of 200 hours is well
        // outside.
        if (age < 24 * 6) ++expected[day][category]; // within the seven days shown
    }
    const Json stats = j(app->get("/api/accounts/work/stats"));
    ASSERT_EQ(stats["daily"].size(), 7u);
    // A UTC day, like the stored timestamps, so the local time zone plays no part.
    const std::string today = format_db_timestamp(utc_now()).substr(0, 10);
    EXPECT_EQ(stats["daily"][6]["day"], today);
    // Dates written as year, month and day sort as text in calendar order, so a plain string
    // comparison proves that the days ascend without repeats.
    for (size_t i = 1; i < 7; ++i)
        EXPECT_LT(stats["daily"][i - 1]["day"].get<std::string>(),
                  stats["daily"][i]["day"].get<std::string>());
    // A day enters this map only through one of its counts, so empty days leave no trace. A
    // category listed with a zero would make the two maps differ.
    std::map<std::string, std::map<std::string, int>> got;
    for (const auto& day : stats["daily"])
        for (const auto& [category, n] : day["counts"].items())
            got[day["day"]][category] = n;
    EXPECT_EQ(got, expected);
}

TEST_F(InboxApiTest, VipSuggestionsAreFrequentPeopleNotYetDecided) {
    // Three messages each, as many as the one expected suggestion has. The other senders are
    // therefore left out for what they are, or for the age of their mail, and not for a low count.
    for (int i = 0; i < 3; ++i) {
        add("Kim Park <kim@x.org>", "personal", 1 + i);
        add("Shop <noreply@shop.example>", "promotions", 1 + i);
        add("Vee Ip <vee@x.org>", "personal", 1 + i);
        add("Me <" + gmail.emulator().email() + ">", "personal", 1 + i);
        add("Old Friend <old@x.org>", "personal", 24 * 40 + i); // outside the 30 days
    }
    // Two recent messages, one fewer than the others, which is not enough for a suggestion.
    add("Lee <lee@x.org>", "personal", 1);
    add("Lee <lee@x.org>", "personal", 2);
    set_vip_status("work", "vee@x.org", "snoozed");
    // Compares the whole answer, so any extra suggestion fails the test. The name and the count
    // come from the stored mail.
    EXPECT_EQ(
        j(app->get("/api/accounts/work/vip-suggestions")),
        (Json{{"suggestions", {{{"email", "kim@x.org"}, {"name", "Kim Park"}, {"count", 3}}}}}));
    EXPECT_EQ(app->get("/api/accounts/ghost/vip-suggestions").status, 404);
}

TEST_F(InboxApiTest, VipListAndActions) {
    const auto act = [&](const Json& body) { return post("/api/vips", body); };
    const auto confirm =
        act({{"email", "Kim@X.org"}, {"action", "confirm"}, {"account_name", "work"}});
    ASSERT_EQ(confirm.status, 200) << confirm.body;
    // The answer repeats the address as it was typed, although it is stored in lower case, as the
    // list further down shows.
    EXPECT_EQ(confirm.body, R"({"email":"Kim@X.org","action":"confirm","account_name":"work",)"
                            R"("detail":"Status set to confirmed"})");
    // A disabled account still accepts VIP changes, unlike archive and sort, which answer 409 for
    // it.
    EXPECT_EQ(
        j(act(
            {{"email", "lee@x.org"}, {"action", "snooze"}, {"account_name", "paused"}}))["detail"],
        "Status set to snoozed");
    // The same address in lower case, snoozed and then confirmed again. The list below must show a
    // single entry with the last status, so each action replaces the one before.
    EXPECT_EQ(
        j(act({{"email", "kim@x.org"}, {"action", "snooze"}, {"account_name", "work"}}))["detail"],
        "Status set to snoozed");
    EXPECT_EQ(
        j(act({{"email", "kim@x.org"}, {"action", "confirm"}, {"account_name", "work"}}))["detail"],
        "Status set to confirmed");
    EXPECT_EQ(app->get("/api/vips").body,
              R"({"confirmed":[{"email":"kim@x.org","status":"confirmed","account_name":"work"}],)"
              R"("snoozed":[{"email":"lee@x.org","status":"snoozed","account_name":"paused"}]})");

    // Removal ignores the case of the address as well.
    EXPECT_EQ(
        j(act({{"email", "KIM@x.org"}, {"action", "remove"}, {"account_name", "work"}}))["detail"],
        "Removed 1 entry");
    // Removing an address that is no longer there reports zero entries instead of an error, so the
    // action can be repeated.
    EXPECT_EQ(
        j(act({{"email", "kim@x.org"}, {"action", "remove"}, {"account_name", "work"}}))["detail"],
        "Removed 0 entry");

    const auto unknown =
        act({{"email", "a@x.org"}, {"action", "confirm"}, {"account_name", "ghost"}});
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, R"({"detail":"Unknown account: ghost"})");
    // Malformed input gives 422: an address that is too short or has no @, an action the API does
    // not know, or a missing account. An unknown account is a 404 instead.
    EXPECT_EQ(act({{"email", "ab"}, {"action", "confirm"}, {"account_name", "work"}}).status, 422);
    EXPECT_EQ(act({{"email", "a@x.org"}, {"action", "block"}, {"account_name", "work"}}).status,
              422);
    EXPECT_EQ(act({{"email", "a@x.org"}, {"action", "confirm"}}).status, 422);
}

} // namespace
