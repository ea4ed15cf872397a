// The real executable in sandbox mode: a manual briefing labels the emulator's unread mail,
// records it, mails the digest to the account itself and pushes to the configured ntfy server.
#include "database.h"
#include "fakes/fake_ntfy.h"
#include "process.h"
#include "runtime_settings.h"
#include "sandbox/gmail_emulator.h"
#include "sandbox_mode.h"
#include "support/app_home.h"
#include "support/helpers.h"
#include "support/http_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

using namespace backend;
using namespace support;
using Json = nlohmann::json;

namespace {} // namespace

// The product runs as a separate process, so the test sees it only through its HTTP reply, the
// files and database it leaves in the temporary home, and what reaches the fake ntfy server. It
// triggers one run, stops the process, then checks that all of these tell the same story.
TEST(BriefingSandbox, ManualRunLabelsRecordsMailsAndPushes) {
    testsupport::TempAppHome home;
    testsupport::FakeNtfy ntfy;
    // Saved before the launch, so the new process starts with pushes already pointed at the fake
    // server.
    save_runtime_settings(
        {{"ntfy_topic", "nimbal-email-sandboxrun01"}, {"ntfy_base_url", ntfy.base_url()}});

    const int port = testsupport::free_port();
    auto product = testsupport::launch_product({"--sandbox"}, port);
    launcher::AppServer probe("127.0.0.1", port);
    ASSERT_TRUE(probe.wait_until_ready());
    // The reply carries the finished run's counts, so the request lasts as long as the whole
    // briefing; hence the long timeout.
    const auto response = http::perform({.method = "POST",
                                         .url = probe.url() + "/api/briefing/run",
                                         .headers = {{"Content-Type", "application/json"}},
                                         .body = "{}",
                                         .timeout = std::chrono::seconds(120)});
    // Stopping first means the mailbox file and database are read after their writer has exited.
    EXPECT_EQ(product.stop(), 0);

    ASSERT_EQ(response.status, 200) << response.body;
    const Json runs = Json::parse(response.body)["runs"];
    ASSERT_EQ(runs.size(), 1u);
    const Json run = runs[0];
    EXPECT_EQ(run["account_name"], launcher::SANDBOX_ACCOUNT);
    EXPECT_GE(run["messages_processed"].get<int>(), 20);
    EXPECT_EQ(run["digest_sent"], true);
    EXPECT_EQ(run["notification_sent"], true);
    EXPECT_TRUE(run["error"].is_null());

    sandbox::GmailEmulator mailbox;
    mailbox.load_state(home / "data" / "sandbox-mailbox.json");
    long long records = 0;
    session_scope([&](Session& s) {
        auto q = s.query("SELECT gmail_msg_id, classified_label FROM email_records");
        while (q.executeStep()) {
            ++records;
            const auto labels = mailbox.label_names(q.getColumn(0).getString());
            EXPECT_NE(std::find(labels.begin(), labels.end(), "Nimbal/Briefed"), labels.end());
            // Briefing a message must not mark it as read.
            EXPECT_NE(std::find(labels.begin(), labels.end(), "UNREAD"), labels.end());
            EXPECT_FALSE(q.getColumn(1).isNull());
        }
        auto r = s.query("SELECT finished_at, digest_sent, notification_sent, triggered_by FROM "
                         "briefing_runs");
        // A fatal assertion inside the lambda leaves only the lambda; the checks after
        // session_scope still run.
        ASSERT_TRUE(r.executeStep());
        EXPECT_FALSE(r.getColumn(0).isNull());
        EXPECT_EQ(r.getColumn(1).getInt(), 1);
        EXPECT_EQ(r.getColumn(2).getInt(), 1);
        EXPECT_EQ(r.getColumn(3).getString(), "manual");
    });
    // With at least 20 messages processed, equality also proves the label loop above was not
    // empty.
    EXPECT_EQ(records, run["messages_processed"].get<long long>());

    bool digest_found = false;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    for (const auto& sent : mailbox.sent_messages())
        digest_found = digest_found || (sent.to == mailbox.email() &&
                                        sent.subject.rfind("📬 Gmail Briefing — ", 0) == 0);
    EXPECT_TRUE(digest_found);

    const auto published = ntfy.published();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].title.rfind("📬 sandbox", 0), 0u) << published[0].title;
}
