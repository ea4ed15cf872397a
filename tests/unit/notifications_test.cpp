// Pushes through a local fake ntfy server speaking ntfy's JSON publishing format.
#include "notifications.h"

#include "config.h"
#include "fakes/fake_ntfy.h"
#include "runtime_settings.h"
#include "support/app_home.h"
#include "support/env.h"
#include "support/helpers.h"
#include "support/logging.h"

#include <gtest/gtest.h>

using namespace backend;
using namespace support;
using testsupport::FakeNtfy;
using testsupport::TempAppHome;
using Json = nlohmann::ordered_json;

namespace {

constexpr const char* TOPIC = "nimbal-email-AbCdEfGhIjKlMnOp";

class NotifyTest : public ::testing::Test {
  protected:
    void SetUp() override { configure(TOPIC, ntfy.base_url()); }

    static void configure(const std::string& topic, const std::string& base_url) {
        save_runtime_settings({{"ntfy_topic", topic}, {"ntfy_base_url", base_url}});
        clear_settings_cache();
    }

    // The JSON body of the only request the server saw.
    Json only_body() const {
        const auto requests = ntfy.requests();
        EXPECT_EQ(requests.size(), 1u);
        return requests.empty() ? Json() : requests[0].json;
    }

    TempAppHome home;
    FakeNtfy ntfy;
};

} // namespace

TEST_F(NotifyTest, PublishesOneJsonMessageAtTheServerRoot) {
    ASSERT_TRUE(notify("📬 work briefing", "🌟 1 important\n• Board meeting", "high",
                       {"tada", "mailbox"}, "http://127.0.0.1:8000/?account=work"));
    const auto requests = ntfy.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_FALSE(requests[0].header("Title")) << "the title travels in the body, never in a header";
    EXPECT_EQ(requests[0].json.dump(), Json({{"topic", TOPIC},
                                             {"title", "📬 work briefing"},
                                             {"message", "🌟 1 important\n• Board meeting"},
                                             {"priority", 4},
                                             {"tags", {"tada", "mailbox"}},
                                             {"click", "http://127.0.0.1:8000/?account=work"}})
                                           .dump());

    const auto published = ntfy.published();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_TRUE(published[0].via_json);
    EXPECT_EQ(published[0].topic, TOPIC);
    EXPECT_EQ(published[0].priority, 4);
}

TEST_F(NotifyTest, PriorityNamesMapToNtfyNumbers) {
    const std::pair<std::string, int> cases[] = {
        {"min", 1}, {"low", 2}, {"default", 3}, {"high", 4}, {"urgent", 5},
        {"", 3},    {"max", 3}, {"HIGH", 3},    {"5", 3},
    };
    for (const auto& [name, number] : cases) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(notify("t", "m", name));
        EXPECT_EQ(ntfy.requests().back().json["priority"], number);
        EXPECT_EQ(ntfy_priority(name), number);
    }
}

TEST_F(NotifyTest, TagsAndTapTargetOnlyWhenGiven) {
    ASSERT_TRUE(notify("t", "m"));
    ASSERT_TRUE(notify("t", "m", "default", {}, std::string()));
    ASSERT_TRUE(notify("t", "m", "default", {"x"}));
    const auto requests = ntfy.requests();
    ASSERT_EQ(requests.size(), 3u);
    const Json bare = {{"topic", TOPIC}, {"title", "t"}, {"message", "m"}, {"priority", 3}};
    EXPECT_EQ(requests[0].json.dump(), bare.dump());
    EXPECT_EQ(requests[1].json.dump(), bare.dump());
    EXPECT_TRUE(requests[2].json.contains("tags"));
    EXPECT_FALSE(requests[2].json.contains("click"));
}

TEST_F(NotifyTest, WithoutATopicNothingIsSent) {
    configure("", ntfy.base_url());
    LogCapture logs;
    EXPECT_FALSE(notify("📬 Morning briefing", "m"));
    EXPECT_EQ(ntfy.request_count(), 0u);
    EXPECT_TRUE(logs.contains("NTFY_TOPIC is unset; skipping notification: 📬 Morning briefing"));
}

TEST_F(NotifyTest, TheEnvironmentTopicWins) {
    env_set("NTFY_TOPIC", "from-the-environment");
    clear_settings_cache();
    const bool sent = notify("t", "m");
    env_unset("NTFY_TOPIC");
    ASSERT_TRUE(sent);
    EXPECT_EQ(only_body()["topic"], "from-the-environment");
}

TEST_F(NotifyTest, TheBaseUrlIsReadAtEveryPush) {
    ASSERT_TRUE(notify("first", "m"));
    FakeNtfy other;
    // Written behind the settings cache's back: the next push must still see it.
    save_runtime_settings({{"ntfy_base_url", other.base_url()}});
    ASSERT_TRUE(notify("second", "m"));
    EXPECT_EQ(ntfy.request_count(), 1u);
    ASSERT_EQ(other.request_count(), 1u);
    EXPECT_EQ(other.requests()[0].json["title"], "second");

    save_runtime_settings({{"ntfy_base_url", ""}});
    EXPECT_EQ(ntfy_base_url(), "https://ntfy.sh") << "empty means the public server";
}

TEST_F(NotifyTest, FailuresAreFalseWithAWarningAndNoRetry) {
    struct Case {
        const char* name;
        int status;
        const char* error;
    } cases[] = {
        {"not found", 404, "HTTP 404"},
        {"rate limited", 429, "HTTP 429"},
        {"server error", 500, "HTTP 500"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = ntfy.request_count();
        ntfy.queue_statuses({c.status});
        LogCapture logs;
        EXPECT_FALSE(notify("t", "m"));
        EXPECT_EQ(ntfy.request_count(), before + 1) << "no retry";
        EXPECT_TRUE(logs.contains("ntfy POST for topic nimbal-email-A\u2026 failed: " +
                                  std::string(c.error)))
            << (logs.lines().empty() ? "" : logs.lines().back());
        EXPECT_FALSE(logs.contains(TOPIC)) << "the topic is a secret";
    }

    // The server refuses what it cannot take, and says why.
    configure("not a valid topic!", ntfy.base_url());
    LogCapture logs;
    EXPECT_FALSE(notify("t", "m"));
    EXPECT_TRUE(logs.contains("failed: HTTP 400: invalid request: topic invalid"));
}

TEST_F(NotifyTest, UnreachableServerIsFalseAndKeepsCredentialsOutOfTheLog) {
    const testsupport::ClosedPort closed;
    configure(TOPIC, "http://someone:hunter2@127.0.0.1:" + std::to_string(closed.port()) + "/");
    LogCapture logs;
    EXPECT_FALSE(notify("t", "m"));
    EXPECT_TRUE(logs.contains("ntfy POST for topic"));
    EXPECT_FALSE(logs.contains("hunter2"));
}

TEST_F(NotifyTest, ASlowServerTimesOut) {
    // The answer would come after 7 s; the push gives up at 5 s.
    ntfy.set_delay(std::chrono::seconds(7));
    LogCapture logs;
    EXPECT_FALSE(notify("t", "m"));
    EXPECT_EQ(ntfy.request_count(), 1u);
    EXPECT_TRUE(logs.contains("ntfy POST for topic"));
}

TEST_F(NotifyTest, BrokenUtf8FromMailStillGoesOut) {
    ASSERT_TRUE(notify("Re: caf\xe9", "m"));
    EXPECT_EQ(only_body()["title"], "Re: caf\xef\xbf\xbd");
}

TEST(RedactTopic, KeepsOnlyALeadingPart) {
    const std::pair<std::string, std::string> cases[] = {
        {"nimbal-email-AbCdEfGhIjKlMnOp", "nimbal-email-A\u2026"},
        {"mytopic", "\u2026"},
        {"a-rather-long-topic-name", "a-rather-lon\u2026"},
        {"", "\u2026"},
    };
    for (const auto& [topic, shown] : cases)
        EXPECT_EQ(redact_topic(topic), shown) << topic;
}
