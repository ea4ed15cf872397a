#include "claude_classifier.h"

#include "fakes/fake_anthropic.h"
#include "heuristic_classifier.h"
#include "support/anthropic.h"
#include "support/env.h"
#include "support/logging.h"

#include <gtest/gtest.h>

using namespace backend;
using namespace support;
using nlohmann::json;
using testsupport::FakeAnthropic;
using testsupport::FakeReply;

namespace {

class ClaudeClassifierTest : public ::testing::Test {
  protected:
    ClaudeClassifier classifier() {
        anthropic::ClientOptions o;
        o.api_key = "sk-ant-classify";
        o.base_url = fake.base_url();
        o.max_retries = CLAUDE_CLASSIFIER_MAX_RETRIES;
        o.sleep = [this](std::chrono::milliseconds) { ++sleeps; };
        return ClaudeClassifier(o, CLAUDE_MODEL);
    }

    static std::vector<EmailToClassify> batch() {
        return {
            {"a1",
             "Ana Lima",
             "ana@lima.br",
             "Lunch",
             "Are you free",
             "Line one\nLine two\n",
             {"vip", "newsletters"}},
            {"b2", "", "noreply@shop.com", "Your order shipped", "Tracking inside", "", {}},
        };
    }

    FakeAnthropic fake;
    int sleeps = 0;
};

std::string repeat(const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i)
        out += s;
    return out;
}

} // namespace

TEST_F(ClaudeClassifierTest, SendsOneCallWithThePromptLayout) {
    fake.enqueue(FakeReply::text("[]"));
    auto emails = batch();
    emails[1].body_text = "  " + repeat("ü", 700) + "\n";
    classifier().classify(emails);

    ASSERT_EQ(fake.request_count(), 1u);
    const auto r = fake.requests()[0];
    EXPECT_EQ(r.json["model"], "claude-haiku-4-5-20251001");
    EXPECT_EQ(r.json["max_tokens"], 4096);
    EXPECT_EQ(r.json["system"], CLASSIFIER_SYSTEM_PROMPT);
    ASSERT_EQ(r.json["messages"].size(), 1u);
    EXPECT_EQ(r.json["messages"][0]["role"], "user");
    EXPECT_EQ(r.header("x-api-key"), "sk-ant-classify");
    EXPECT_EQ(r.user_text(), "Classify these emails. Return JSON array.\n"
                             "\n"
                             "---\n"
                             "msg_id: a1\n"
                             "from: Ana Lima <ana@lima.br>\n"
                             "subject: Lunch\n"
                             "snippet: Are you free\n"
                             "body: Line one Line two\n"
                             "existing_labels: ['newsletters', 'vip']\n"
                             "---\n"
                             "msg_id: b2\n"
                             "from:  <noreply@shop.com>\n"
                             "subject: Your order shipped\n"
                             "snippet: Tracking inside\n"
                             "body: " +
                                 repeat("ü", 598) +
                                 "\n"
                                 "existing_labels: []");
}

TEST_F(ClaudeClassifierTest, SystemPromptEndsWithTheOutputContract) {
    const std::string prompt = CLASSIFIER_SYSTEM_PROMPT;
    const std::string contract =
        "Respond ONLY with valid JSON: an array of {\"msg_id\": str, \"category\": str, "
        "\"reason\": str}.\n"
        "No prose, no markdown, no code fences. One entry per input email.";
    ASSERT_GE(prompt.size(), contract.size());
    EXPECT_EQ(prompt.substr(prompt.size() - contract.size()), contract);
    size_t last = 0;
    for (std::string_view key : CATEGORY_KEYS) { // every category, in order
        const size_t at = prompt.find("- " + std::string(key) + ":");
        ASSERT_NE(at, std::string::npos) << key;
        EXPECT_GT(at, last) << key;
        last = at;
    }
}

TEST_F(ClaudeClassifierTest, TurnsTheAnswerIntoVerdicts) {
    struct Case {
        const char* label;
        std::string reply;
        Classification a1, b2;
    };
    const std::string good = R"([{"msg_id": "b2", "category": "orders", "reason": "Shipping"},
                                 {"msg_id": "a1", "category": "personal", "reason": "Friend"}])";
    const Classification a1_personal{"a1", "personal", "Friend", "claude"};
    const Classification b2_orders{"b2", "orders", "Shipping", "claude"};
    const Classification a1_missing{"a1", "other", "Missing from Claude response", "claude"};
    const Classification b2_missing{"b2", "other", "Missing from Claude response", "claude"};
    const Case cases[] = {
        {"bare array in any order", good, a1_personal, b2_orders},
        {"fenced with a language tag", "```json\n" + good + "\n```", a1_personal, b2_orders},
        {"fenced without a tag, blanks around", "  \n```\n" + good + "```\n ", a1_personal,
         b2_orders},
        {"an object instead of an array", R"({"msg_id": "a1", "category": "personal"})", a1_missing,
         b2_missing},
        {"an entry missing", R"([{"msg_id": "a1", "category": "personal", "reason": "Friend"}])",
         a1_personal, b2_missing},
        {"category in mixed case with a blank, unknown category",
         R"([{"msg_id": "a1", "category": " Personal ", "reason": "Friend"},
             {"msg_id": "b2", "category": "spam", "reason": "Looks like spam"}])",
         a1_personal,
         {"b2", "other", "Looks like spam", "claude"}},
        {"a later entry replaces an earlier one",
         R"([{"msg_id": "a1", "category": "work", "reason": "first"},
             {"msg_id": "a1", "category": "personal", "reason": "Friend"}])",
         a1_personal, b2_missing},
        {"absent members, stray elements and unknown ids",
         R"([{"msg_id": "a1"}, 42, "b2", null, {"category": "orders"}, {"msg_id": "zz", "category": "noise"},
             {"msg_id": "b2", "category": null, "reason": 7}])",
         {"a1", "other", "", "claude"},
         {"b2", "other", "7", "claude"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fake.enqueue(FakeReply::text(c.reply));
        const auto out = classifier().classify(batch());
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0], c.a1);
        EXPECT_EQ(out[1], c.b2);
    }
}

TEST_F(ClaudeClassifierTest, TextBlocksAreJoinedAndNumericIdsMatch) {
    fake.enqueue(FakeReply::message(json::array({
        {{"type", "text"}, {"text", R"([{"msg_id": 1234, "category": "receipts", "reason": ")"}},
        {{"type", "text"}, {"text", R"(Paid"}])"}},
    })));
    const auto out = classifier().classify({{"1234", "", "billing@x.com", "Invoice", "", "", {}}});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], (Classification{"1234", "receipts", "Paid", "claude"}));
}

TEST_F(ClaudeClassifierTest, ReasonsAreCutToThreeHundredCharacters) {
    const std::string reason = repeat("ß", 400);
    fake.enqueue(FakeReply::text(
        json::array({{{"msg_id", "a1"}, {"category", "personal"}, {"reason", reason}}}).dump()));
    const auto out = classifier().classify({batch()[0]});
    EXPECT_EQ(out.at(0).reason, repeat("ß", 300));
}

TEST_F(ClaudeClassifierTest, AnswersThatAreNotJsonFallBackToTheHeuristicsForTheWholeBatch) {
    const std::string replies[] = {
        "Here are the classifications you asked for: a1 is personal.",
        R"([{"msg_id": "a1", "category": "personal", "reason": "Frie)", // cut off at the output
                                                                        // limit
        "",
    };
    for (const auto& reply : replies) {
        SCOPED_TRACE(reply);
        LogCapture log;
        fake.enqueue(FakeReply::text(reply, "max_tokens"));
        const auto out = classifier().classify(batch());
        EXPECT_EQ(out, HeuristicClassifier().classify(batch()));
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0].classifier_used, "heuristic");
        EXPECT_TRUE(
            log.contains("ClaudeClassifier got non-JSON response, falling back to heuristic"));
    }
}

TEST_F(ClaudeClassifierTest, AnEmptyBatchMakesNoCall) {
    EXPECT_TRUE(classifier().classify({}).empty());
    EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(ClaudeClassifierTest, ModelCallFailuresPropagate) {
    fake.enqueue(FakeReply::invalid_key());
    try {
        classifier().classify(batch());
        FAIL() << "no error";
    } catch (const AnthropicApiError& e) {
        EXPECT_EQ(e.status, 401);
        EXPECT_EQ(e.type, "authentication_error");
    }
    EXPECT_EQ(fake.request_count(), 1u);
}

TEST_F(ClaudeClassifierTest, TransientFailuresAreRetriedFiveTimesAtMost) {
    for (int i = 0; i < 8; ++i)
        fake.enqueue(FakeReply::overloaded());
    EXPECT_THROW(classifier().classify(batch()), AnthropicApiError);
    EXPECT_EQ(fake.request_count(), 6u);
    EXPECT_EQ(sleeps, 5);
}

TEST(ClaudeClassifierClient, IsBuiltWithTheKeyFiveRetriesAndTheConfiguredBaseUrl) {
    env_set("ANTHROPIC_BASE_URL", "http://127.0.0.1:1");
    ClaudeClassifier c("sk-ant-xyz");
    env_unset("ANTHROPIC_BASE_URL");
    EXPECT_EQ(c.name(), "claude");
    EXPECT_EQ(c.client_options().api_key, "sk-ant-xyz");
    EXPECT_EQ(c.client_options().max_retries, 5);
    EXPECT_EQ(c.client_options().base_url, "http://127.0.0.1:1");
}

TEST(StripCodeFence, RemovesOnlyASurroundingFence) {
    EXPECT_EQ(detail::strip_code_fence("```json\n[1]\n```"), "[1]");
    EXPECT_EQ(detail::strip_code_fence("```JSON[1]```"), "[1]");
    EXPECT_EQ(detail::strip_code_fence("  [1]  "), "[1]");
    EXPECT_EQ(detail::strip_code_fence("[\"```\"]"), "[\"```\"]") << "no leading fence: left alone";
    EXPECT_EQ(detail::strip_code_fence("```\n[1]"), "[1]") << "an unclosed fence";
}
