// POST /api/briefing/run over real HTTP: target selection and its refusals, the answer's
// fields, and one combined push when several accounts run.
#include "accounts.h"
#include "config.h"
#include "database.h"
#include "fakes/fake_ntfy.h"
#include "runtime_settings.h"
#include "support/env.h"
#include "support/gmail_fixture.h"
#include "support/running_app.h"
#include "support/text.h"

#include <gtest/gtest.h>

using namespace backend;
using namespace support;
using testsupport::FakeNtfy;
using testsupport::GmailFixture;
using testsupport::RunningApp;
using Json = nlohmann::json;

namespace {

// Accounts "work" and "home" read the emulator's mailbox with their own tokens; "old" has no
// token and "paused" is disabled. Their configured addresses are not the mailbox's own, so the
// digests they send do not land in the inbox the next account reads.
class BriefingApiTest : public ::testing::Test {
  protected:
    void SetUp() override {
        gmail.home().set_accounts_yaml(
            "accounts:\n"
            "  - {name: work, email: work@example.org, enabled: true, "
            "classifier: heuristic}\n"
            "  - {name: paused, email: paused@example.org, enabled: false}\n"
            "  - {name: home, email: home@example.org, enabled: true, "
            "classifier: heuristic}\n"
            "  - {name: old, email: old@example.org, enabled: true, "
            "classifier: heuristic}\n");
        gmail.home().write(
            "credentials/home/token.json",
            gmail.emulator().authorized_user_json(gmail.emulator().issue_tokens()).dump());
        save_runtime_settings({{"ntfy_topic", "nimbal-email-briefingapi01"},
                               {"ntfy_base_url", ntfy.base_url()},
                               {"site_url", "http://127.0.0.1:8000/"}});
        clear_settings_cache();
        const auto client = get_account_manager()->get_client("work");
        for (const auto& label : get_settings()->labels)
            client->call("POST", "labels", {}, Json{{"name", label.name}});

        sandbox::NewMessage action;
        action.from = "Bo Chen <bo@chen.org>";
        action.subject = "Can you confirm the venue?";
        action.text = "Please confirm by Friday.";
        gmail.emulator().add_message(action);
        sandbox::NewMessage personal;
        personal.from = "Ana Lima <ana@lima.br>";
        personal.subject = "Photos from the trip";
        personal.text = "Here they are.";
        gmail.emulator().add_message(personal);
        app = std::make_unique<RunningApp>();
    }

    http::Response run(const std::string& body) const {
        return app->send("POST", "/api/briefing/run", body);
    }

    static long long run_rows() {
        long long n = 0;
        session_scope([&](Session& s) {
            auto q = s.query("SELECT COUNT(*) FROM briefing_runs");
            if (q.executeStep()) n = q.getColumn(0).getInt64();
        });
        return n;
    }

    GmailFixture gmail;
    FakeNtfy ntfy;
    std::unique_ptr<RunningApp> app;
};

} // namespace

TEST_F(BriefingApiTest, RefusesUnknownDisabledAndMalformedTargets) {
    const auto unknown = run(R"({"account_name":"nope"})");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, R"({"detail":"Unknown account: nope"})");
    const auto disabled = run(R"({"account_name":"paused"})");
    EXPECT_EQ(disabled.status, 409);
    EXPECT_EQ(disabled.body, R"({"detail":"Account paused is disabled in config"})");
    EXPECT_EQ(run(R"({"account_name":5})").status, 422);
    EXPECT_EQ(run("").status, 422) << "the body is required";
    EXPECT_EQ(run_rows(), 0);
    EXPECT_EQ(ntfy.request_count(), 0u);
}

TEST_F(BriefingApiTest, ANamedAccountRunsAloneWithItsOwnPush) {
    const auto response = run(R"({"account_name":"work"})");
    ASSERT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(response.body, R"({"runs":[{"account_name":"work","messages_processed":2,)"
                             R"("action_needed":1,"personal":1,"follow_ups":0,"digest_sent":true,)"
                             R"("notification_sent":true,"summary":null,"error":null}]})");
    const auto published = ntfy.published();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].title, "📬 work briefing");
    EXPECT_EQ(published[0].message, "⚡ 1 action, 📥 1 personal\n• Can you confirm the venue?");
    const auto sent = gmail.emulator().sent_messages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to, "work@example.org");
    EXPECT_EQ(run_rows(), 1);
}

TEST_F(BriefingApiTest, AllEnabledAccountsRunInOrderWithOneCombinedPush) {
    const auto response = run("{}");
    ASSERT_EQ(response.status, 200) << response.body;
    const Json runs = Json::parse(response.body)["runs"];
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0]["account_name"], "work");
    EXPECT_EQ(runs[1]["account_name"], "home");
    EXPECT_EQ(runs[2]["account_name"], "old");
    for (const auto& r : runs) {
        EXPECT_EQ(r["notification_sent"], false) << "no per-account push when aggregated";
        EXPECT_EQ(r.size(), 9u);
    }
    for (int i : {0, 1}) {
        EXPECT_EQ(runs[i]["messages_processed"], 2);
        EXPECT_EQ(runs[i]["action_needed"], 1);
        EXPECT_EQ(runs[i]["digest_sent"], true);
        EXPECT_TRUE(runs[i]["error"].is_null());
    }
    const std::string error = runs[2]["error"].get<std::string>();
    EXPECT_EQ(error.rfind("Token file missing for 'old'", 0), 0u) << error;
    EXPECT_EQ(runs[2]["messages_processed"], 0);
    EXPECT_EQ(runs[2]["digest_sent"], false);

    const auto published = ntfy.published();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].title, "📬 Morning briefing");
    EXPECT_EQ(published[0].message, "• work: ⚡1 action, 📥1 personal\n"
                                    "    — Can you confirm the venue?\n"
                                    "• home: ⚡1 action, 📥1 personal\n"
                                    "    — Can you confirm the venue?\n"
                                    "• old: ⚠️ " +
                                        utf8_prefix(error, 60));
    EXPECT_EQ(published[0].priority, 4);
    EXPECT_EQ(published[0].click, "http://127.0.0.1:8000");
    EXPECT_EQ(gmail.emulator().sent_messages().size(), 2u);
    EXPECT_EQ(run_rows(), 3);
}

TEST_F(BriefingApiTest, NoEnabledAccountAnswersAnEmptyList) {
    gmail.home().set_accounts_yaml("accounts:\n  - {name: work, email: w@x.org, enabled: false}\n");
    const auto response = run("{}");
    ASSERT_EQ(response.status, 200);
    EXPECT_EQ(response.body, R"({"runs":[]})");
    EXPECT_EQ(ntfy.request_count(), 0u);
}
