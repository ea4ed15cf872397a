// Outgoing mail over real HTTP against the Gmail emulator, the fake model server and a real
// database file: replies threaded into their conversation, fresh e-mails, the pending drafts
// (sent at most once, also when sends race), and the auto-draft rules.
#include "config.h"
#include "database.h"
#include "fakes/fake_anthropic.h"
#include "support/env.h"
#include "support/gmail_fixture.h"
#include "support/running_app.h"
#include "support/timeutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

using namespace backend;
using namespace support;
using testsupport::FakeAnthropic;
using testsupport::FakeReply;
using testsupport::GmailFixture;
using testsupport::RunningApp;
using Json = nlohmann::json;

namespace {

constexpr const char* API_KEY = "sk-ant-drafts-test";

Json j(const http::Response& r) {
    return r.body.empty() ? Json() : Json::parse(r.body);
}

class DraftsApiTest : public ::testing::Test {
  protected:
    void SetUp() override {
        env_set("ANTHROPIC_API_KEY", API_KEY);
        env_set("ANTHROPIC_BASE_URL", model.base_url());
        model.require_api_key(API_KEY);
        gmail.home().set_accounts_yaml(
            "accounts:\n"
            "  - {name: work, email: " +
            gmail.emulator().email() +
            ", enabled: true, classifier: heuristic}\n"
            "  - {name: paused, email: paused@example.org, enabled: false}\n");
        app = std::make_unique<RunningApp>();
    }
    void TearDown() override {
        env_unset("ANTHROPIC_API_KEY");
        env_unset("ANTHROPIC_BASE_URL");
    }

    std::string inbound(const std::string& subject = "Lunch on Friday?") {
        sandbox::NewMessage m;
        m.from = "Ana Lima <Ana@Lima.BR>";
        m.to = gmail.emulator().email();
        m.cc = "\"Chen, Bo\" <bo@chen.org>";
        m.subject = subject;
        m.text = "Are you free on Friday?\n";
        m.message_id = "<m2@lima.br>";
        m.references = "<m1@lima.br>";
        return gmail.emulator().add_message(m);
    }
    http::Response post(const std::string& path, const Json& body) {
        return app->send("POST", path, body.dump());
    }
    void fail_next_send(int status = 500) {
        sandbox::FaultRule fault;
        fault.method = "POST";
        fault.path = "*/messages/send";
        fault.status = status;
        gmail.emulator().add_fault(fault);
    }
    long long pending(const std::string& msg_id, const std::string& text,
                      const std::optional<std::string>& to = "ana@lima.br") {
        PendingDraft d;
        d.account_name = "work";
        d.gmail_msg_id = msg_id;
        d.thread_id = gmail.emulator().message_json(msg_id)["threadId"].get<std::string>();
        d.sender_name = "Ana &amp; Co";
        d.sender_email = "ana@lima.br";
        d.original_subject = "Lunch &lt;Friday&gt;";
        d.original_snippet = "Are you free?";
        d.draft_to = to;
        d.draft_subject = "Re: Lunch on Friday?";
        d.draft_text = text;
        d.in_reply_to = "<m2@lima.br>";
        d.references = "<m1@lima.br> <m2@lima.br>";
        return insert_pending_draft(d);
    }

    GmailFixture gmail{"work"};
    FakeAnthropic model;
    std::unique_ptr<RunningApp> app;
};

TEST_F(DraftsApiTest, ADraftedReplyIsEditedAndSentIntoItsConversation) {
    const std::string id = inbound();
    model.enqueue(FakeReply::text("Yes, Friday works."));
    const auto drafted = post("/api/accounts/work/draft", {{"msg_id", id}});
    ASSERT_EQ(drafted.status, 200) << drafted.body;
    const Json d = j(drafted);
    EXPECT_EQ(d["to"], "ana@lima.br");
    EXPECT_EQ(d["cc"], Json::array({"bo@chen.org"}));
    EXPECT_EQ(d["subject"], "Re: Lunch on Friday?");
    EXPECT_EQ(d["draft_text"], "Yes, Friday works.");
    EXPECT_EQ(d["in_reply_to"], "<m2@lima.br>");
    EXPECT_EQ(d["references"], "<m1@lima.br> <m2@lima.br>");

    const auto sent = post("/api/accounts/work/reply",
                           {{"msg_id", id}, {"body_text", "Yes, Friday works!\n\nJordan"}});
    ASSERT_EQ(sent.status, 200) << sent.body;
    const std::string thread = gmail.emulator().message_json(id)["threadId"];
    EXPECT_EQ(j(sent)["thread_id"], thread);
    EXPECT_EQ(j(sent)["to"], "ana@lima.br");
    const auto out = gmail.emulator().sent_messages().back();
    EXPECT_EQ(out.id, j(sent)["sent_msg_id"]);
    EXPECT_EQ(out.thread_id, thread) << "the reply joins the conversation";
    EXPECT_EQ(out.in_reply_to, "<m2@lima.br>");
    EXPECT_EQ(out.references, "<m1@lima.br> <m2@lima.br>");
    EXPECT_EQ(out.subject, "Re: Lunch on Friday?");
    EXPECT_NE(out.cc.find("bo@chen.org"), std::string::npos);
    EXPECT_NE(out.text.find("Yes, Friday works!"), std::string::npos);

    // Another recipient and an own subject keep the thread, References and Cc.
    const auto other = post("/api/accounts/work/reply", {{"msg_id", id},
                                                         {"body_text", "FYI"},
                                                         {"to_override", "  kim@x.org "},
                                                         {"subject", "Friday plan"}});
    ASSERT_EQ(other.status, 200) << other.body;
    const auto redirected = gmail.emulator().sent_messages().back();
    EXPECT_EQ(j(other)["to"], "kim@x.org");
    EXPECT_NE(redirected.to.find("kim@x.org"), std::string::npos);
    EXPECT_EQ(redirected.subject, "Friday plan");
    EXPECT_EQ(redirected.references, "<m1@lima.br> <m2@lima.br>");
    EXPECT_NE(redirected.cc.find("bo@chen.org"), std::string::npos);
}

TEST_F(DraftsApiTest, RepliesAndFreshMailRefuseWhatCannotBeSent) {
    const std::string id = inbound();
    const size_t sent_before = gmail.emulator().sent_messages().size();
    struct Case {
        std::string path;
        Json body;
        int status;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {"/api/accounts/work/reply",
         {{"msg_id", id}, {"body_text", "  \n "}},
         400,
         "body_text is empty"},
        {"/api/accounts/paused/reply",
         {{"msg_id", id}, {"body_text", "x"}},
         409,
         "Account paused is disabled"},
        {"/api/accounts/ghost/reply",
         {{"msg_id", id}, {"body_text", "x"}},
         404,
         "Unknown account: ghost"},
        {"/api/accounts/paused/draft", {{"msg_id", id}}, 409, "Account paused is disabled"},
        {"/api/accounts/work/compose-draft",
         {{"to", "a@b.org"}, {"instructions", "   "}},
         400,
         "instructions required for fresh compose"},
        {"/api/accounts/work/compose-send", {{"to", "a@"}, {"body_text", "x"}}, 422, ""},
        {"/api/accounts/work/compose-send", {{"to", "a@b.org"}, {"body_text", ""}}, 422, ""},
    };
    for (const auto& c : cases) {
        const auto r = post(c.path, c.body);
        EXPECT_EQ(r.status, c.status) << c.path << " " << c.body.dump() << " -> " << r.body;
        if (!c.detail.empty()) {
            EXPECT_EQ(j(r)["detail"], c.detail) << c.path;
        }
    }
    EXPECT_EQ(gmail.emulator().sent_messages().size(), sent_before) << "nothing went out";

    fail_next_send();
    const auto refused = post("/api/accounts/work/reply", {{"msg_id", id}, {"body_text", "Hi"}});
    EXPECT_EQ(refused.status, 502);
    EXPECT_EQ(j(refused)["detail"].get<std::string>().rfind("Gmail send failed: ", 0), 0u)
        << refused.body;
}

TEST_F(DraftsApiTest, AFreshEMailIsDraftedAndSent) {
    model.enqueue(FakeReply::text("Hi Bo, how is Q3 looking?"));
    const auto drafted =
        post("/api/accounts/work/compose-draft",
             {{"to", "bo@chen.org"}, {"subject", "Q3"}, {"instructions", "ask about Q3"}});
    ASSERT_EQ(drafted.status, 200) << drafted.body;
    EXPECT_EQ(j(drafted), (Json{{"draft_text", "Hi Bo, how is Q3 looking?"}}));

    const auto sent = post("/api/accounts/work/compose-send",
                           {{"to", " bo@chen.org "}, {"subject", "  "}, {"body_text", "Hi Bo"}});
    ASSERT_EQ(sent.status, 200) << sent.body;
    EXPECT_EQ(j(sent)["to"], "bo@chen.org");
    EXPECT_EQ(gmail.emulator().sent_messages().back().subject, "(no subject)");

    fail_next_send();
    const auto refused =
        post("/api/accounts/work/compose-send", {{"to", "bo@chen.org"}, {"body_text", "Hi again"}});
    EXPECT_EQ(refused.status, 502);
    EXPECT_EQ(j(refused)["detail"].get<std::string>().rfind("Gmail send failed: ", 0), 0u);

    env_unset("ANTHROPIC_API_KEY");
    clear_settings_cache();
    const auto no_key =
        post("/api/accounts/work/compose-draft", {{"to", "bo@chen.org"}, {"instructions", "   "}});
    EXPECT_EQ(no_key.status, 500);
    EXPECT_EQ(j(no_key)["detail"], "ANTHROPIC_API_KEY not set \u2014 cannot draft.");

    std::vector<Json> events;
    const Json diagnostics = j(app->get("/api/diagnostics"));
    for (const auto& row : diagnostics["recent"])
        if (row["event_name"] == "compose_draft_generated" ||
            row["event_name"] == "compose_reply_sent")
            events.push_back(row);
    EXPECT_EQ(events.size(), 4u); // two drafts (one ok, one not), two sends (one ok, one not)
}

TEST_F(DraftsApiTest, PendingDraftsAreListedSentWithEditsAndDiscarded) {
    const long long first = pending(inbound("One"), "Stored reply");
    const long long second = pending(inbound("Two"), "Second reply");
    const Json list = j(app->get("/api/accounts/work/pending-drafts"));
    ASSERT_EQ(list["drafts"].size(), 2u);
    const Json& newest = list["drafts"][0];
    EXPECT_EQ(newest["id"], second);
    EXPECT_EQ(newest["sender_name"], "Ana & Co");
    EXPECT_EQ(newest["original_subject"], "Lunch <Friday>");
    EXPECT_EQ(newest["status"], "pending");
    EXPECT_EQ(newest["needs_attention"], false);
    EXPECT_TRUE(newest["error"].is_null());

    // A failed send keeps it in the queue with the reason; the next one clears it.
    fail_next_send();
    const auto failed = post("/api/accounts/work/pending-drafts/" + std::to_string(first) + "/send",
                             Json::object());
    EXPECT_EQ(failed.status, 502);
    EXPECT_EQ(get_pending_draft(first)->status, "pending");
    EXPECT_TRUE(get_pending_draft(first)->error);
    const auto sent = post("/api/accounts/work/pending-drafts/" + std::to_string(first) + "/send",
                           {{"body_text", "Edited reply"}});
    ASSERT_EQ(sent.status, 200) << sent.body;
    EXPECT_EQ(j(sent)["status"], "sent");
    EXPECT_EQ(j(sent)["detail"], "Sent to ana@lima.br");
    const auto row = get_pending_draft(first);
    EXPECT_EQ(row->draft_text, "Edited reply") << "the text that went out";
    EXPECT_FALSE(row->error);
    EXPECT_NE(gmail.emulator().sent_messages().back().text.find("Edited reply"), std::string::npos);
    EXPECT_EQ(gmail.emulator().sent_messages().back().in_reply_to, "<m2@lima.br>");

    const auto again = post("/api/accounts/work/pending-drafts/" + std::to_string(first) + "/send",
                            Json::object());
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(j(again)["detail"], "PendingDraft " + std::to_string(first) + " is already 'sent'");
    const auto discard_sent = app->send("POST", "/api/accounts/work/pending-drafts/" +
                                                    std::to_string(first) + "/discard");
    EXPECT_EQ(j(discard_sent)["detail"],
              "PendingDraft " + std::to_string(first) + " is already 'sent'");

    // Discarding works on a disabled account, and only on the account's own drafts.
    EXPECT_EQ(app->send("POST", "/api/accounts/paused/pending-drafts/" + std::to_string(second) +
                                    "/discard")
                  .status,
              404);
    gmail.home().set_accounts_yaml(
        "accounts:\n  - {name: work, email: w@example.org, enabled: false}\n");
    const auto discarded = app->send("POST", "/api/accounts/work/pending-drafts/" +
                                                 std::to_string(second) + "/discard");
    EXPECT_EQ(j(discarded), (Json{{"id", second},
                                  {"status", "discarded"},
                                  {"sent_msg_id", nullptr},
                                  {"detail", "Discarded"}}));
    EXPECT_TRUE(j(app->get("/api/accounts/work/pending-drafts"))["drafts"].empty());
    EXPECT_EQ(post("/api/accounts/work/pending-drafts/999/send", Json::object()).status, 409)
        << "disabled first";
}

TEST_F(DraftsApiTest, DraftsThatCannotBeSentSayWhy) {
    const long long empty = pending(inbound("A"), "  ");
    const long long nobody = pending(inbound("B"), "Text", std::nullopt);
    const auto r1 = post("/api/accounts/work/pending-drafts/" + std::to_string(empty) + "/send",
                         Json::object());
    EXPECT_EQ(r1.status, 422);
    EXPECT_EQ(j(r1)["detail"], "Draft body is empty");
    const auto r2 = post("/api/accounts/work/pending-drafts/" + std::to_string(nobody) + "/send",
                         Json::object());
    EXPECT_EQ(j(r2)["detail"], "Draft has no recipient");
    const auto r3 = post("/api/accounts/work/pending-drafts/4242/send", Json::object());
    EXPECT_EQ(r3.status, 404);
    EXPECT_EQ(j(r3)["detail"], "PendingDraft 4242 not found");
    EXPECT_EQ(app->send("POST", "/api/accounts/work/pending-drafts/abc/send", "{}").status, 422);
}

TEST_F(DraftsApiTest, SimultaneousSendsOfOneDraftReachGmailOnce) {
    const long long id = pending(inbound(), "Only once");
    sandbox::Knobs slow;
    slow.latency_ms = 200; // the first send is still at Gmail when the others arrive
    gmail.emulator().set_knobs(slow);
    std::vector<std::future<http::Response>> sends;
    for (int i = 0; i < 4; ++i)
        sends.push_back(std::async(std::launch::async, [&] {
            return post("/api/accounts/work/pending-drafts/" + std::to_string(id) + "/send",
                        Json::object());
        }));
    int ok = 0, refused = 0;
    for (auto& f : sends) {
        const auto r = f.get();
        if (r.status == 200) ++ok;
        if (r.status == 409) ++refused;
    }
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(refused, 3);
    const auto sent = gmail.emulator().sent_messages();
    EXPECT_EQ(
        std::count_if(sent.begin(), sent.end(),
                      [](const auto& m) { return m.text.find("Only once") != std::string::npos; }),
        1);
}

TEST_F(DraftsApiTest, ASendCutShortWaitsForTheUserInsteadOfGoingOutTwice) {
    const long long id = pending(inbound(), "Maybe sent");
    const std::string path = "/api/accounts/work/pending-drafts/" + std::to_string(id);
    // The app stopped ten minutes ago in the middle of this send.
    session_scope([&](Session& s) {
        auto stmt =
            s.write("UPDATE pending_drafts SET status = 'sending', claimed_at = ? WHERE id = ?");
        stmt.bind(1, format_db_timestamp(utc_now() - std::chrono::minutes(10)));
        stmt.bind(2, static_cast<int64_t>(id));
        stmt.exec();
    });
    const Json listed = j(app->get("/api/accounts/work/pending-drafts"))["drafts"][0];
    EXPECT_EQ(listed["status"], "sending");
    EXPECT_EQ(listed["needs_attention"], true);
    const auto resend = post(path + "/send", Json::object());
    EXPECT_EQ(resend.status, 409);
    EXPECT_EQ(j(resend)["detail"], "PendingDraft " + std::to_string(id) + " is already 'sending'");

    const auto released = app->send("POST", path + "/release");
    EXPECT_EQ(j(released)["status"], "pending");
    EXPECT_EQ(app->send("POST", path + "/release").status, 409) << "only a stuck draft";
    EXPECT_EQ(post(path + "/send", Json::object()).status, 200);
}

TEST_F(DraftsApiTest, AutoDraftRulesAreNormalisedUpsertedListedAndDeleted) {
    const auto created = post(
        "/api/auto-draft-rules",
        {{"account_name", "work"}, {"match_kind", "sender"}, {"match_value", "  Ana@Lima.BR "}});
    ASSERT_EQ(created.status, 201) << created.body;
    const long long id = j(created)["id"];
    EXPECT_EQ(j(created), (Json{{"id", id},
                                {"account_name", "work"},
                                {"match_kind", "sender"},
                                {"match_value", "ana@lima.br"},
                                {"enabled", true}}));
    const auto updated = post("/api/auto-draft-rules", {{"account_name", "work"},
                                                        {"match_kind", "sender"},
                                                        {"match_value", "ana@lima.br"},
                                                        {"enabled", false}});
    EXPECT_EQ(updated.status, 201);
    EXPECT_EQ(j(updated)["id"], id);
    EXPECT_EQ(j(updated)["enabled"], false);
    post("/api/auto-draft-rules",
         {{"account_name", "paused"}, {"match_kind", "category"}, {"match_value", "personal"}});

    struct Case {
        Json body;
        int status;
        std::string detail;
    };
    for (const auto& c : std::vector<Case>{
             {{{"account_name", "ghost"}, {"match_kind", "sender"}, {"match_value", "a@b.org"}},
              404,
              "Unknown account: ghost"},
             {{{"account_name", "work"}, {"match_kind", "sender"}, {"match_value", "   "}},
              400,
              "match_value is empty"},
             {{{"account_name", "work"}, {"match_kind", "category"}, {"match_value", "urgent"}},
              400,
              "Unknown category key: 'urgent'"},
             {{{"account_name", "work"}, {"match_kind", "subject"}, {"match_value", "x"}}, 422, ""},
         }) {
        const auto r = post("/api/auto-draft-rules", c.body);
        EXPECT_EQ(r.status, c.status) << c.body.dump() << " -> " << r.body;
        if (!c.detail.empty()) {
            EXPECT_EQ(j(r)["detail"], c.detail);
        }
    }

    const Json rules = j(app->get("/api/auto-draft-rules"))["rules"];
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0]["account_name"], "paused") << "by account name, then id";
    EXPECT_EQ(rules[1]["id"], id);

    const auto deleted = app->send("DELETE", "/api/auto-draft-rules/" + std::to_string(id));
    EXPECT_EQ(deleted.status, 204);
    EXPECT_TRUE(deleted.body.empty());
    const auto gone = app->send("DELETE", "/api/auto-draft-rules/" + std::to_string(id));
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(j(gone)["detail"], "Rule " + std::to_string(id) + " not found");
}

} // namespace
