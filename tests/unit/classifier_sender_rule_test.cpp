#include "sender_rule_classifier.h"

#include "claude_classifier.h"
#include "database.h"
#include "fakes/fake_anthropic.h"
#include "heuristic_classifier.h"
#include "support/anthropic.h"
#include "support/app_home.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

using namespace backend;
using namespace support;
using testsupport::FakeAnthropic;
using testsupport::FakeReply;

namespace {

class SenderRuleClassifierTest : public ::testing::Test {
  protected:
    void SetUp() override { init_db(); }

    static void add_rule(const std::string& account, const std::string& sender,
                         const std::string& key) {
        session_scope([&](Session& s) {
            auto q = s.write(
                "INSERT INTO sender_rules (account_name, sender_email, category_key, source, "
                "created_at, updated_at) VALUES (?, ?, ?, 'manual', '2026-01-01 00:00:00.000000', "
                "'2026-01-01 00:00:00.000000')");
            q.bind(1, account);
            q.bind(2, sender);
            q.bind(3, key);
            q.exec();
        });
    }

    std::unique_ptr<Classifier> claude() {
        anthropic::ClientOptions o;
        o.api_key = "sk-ant-rules";
        o.base_url = fake.base_url();
        o.max_retries = 0;
        return std::make_unique<ClaudeClassifier>(o, CLAUDE_MODEL);
    }

    static EmailToClassify mail(std::string id, std::string sender,
                                std::string subject = "Hello there") {
        return {std::move(id), "", std::move(sender), std::move(subject), "", "", {}};
    }

    testsupport::TempAppHome home;
    FakeAnthropic fake;
};

// Counts the statements that read the rules table on the pooled connection the next session
// will get.
class RuleQueryCounter {
  public:
    RuleQueryCounter() {
        Session s(get_engine());
        db_ = s.connection().getHandle();
        sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &RuleQueryCounter::on_statement, this);
    }
    ~RuleQueryCounter() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
    int count() const { return count_; }

  private:
    static int on_statement(unsigned, void* self, void*, void* sql) {
        if (std::string(static_cast<const char*>(sql)).find("sender_rules") != std::string::npos)
            ++static_cast<RuleQueryCounter*>(self)->count_;
        return 0;
    }
    sqlite3* db_ = nullptr;
    int count_ = 0;
};

// An inner classifier that answers for some messages only.
class PartialClassifier : public Classifier {
  public:
    std::string name() const override { return "partial"; }
    std::vector<Classification>
    classify(const std::vector<EmailToClassify>& emails) const override {
        std::vector<Classification> out;
        for (const auto& e : emails)
            if (e.msg_id != "skip") out.push_back({e.msg_id, "noise", "", "partial"});
        return out;
    }
};

} // namespace

TEST_F(SenderRuleClassifierTest, RulesWinAndTheRestGoesToTheInnerClassifierInOneBatch) {
    add_rule("personal", "boss@corp.com", "action_needed");
    add_rule("personal", "deals@shop.com", "promotions");
    add_rule("personal", "friend@mail.com", "vip"); // not a category: ignored
    add_rule("work", "other@corp.com", "noise");    // another account's rule
    fake.enqueue(FakeReply::text(R"([{"msg_id": "m2", "category": "work", "reason": "Colleague"},
                                     {"msg_id": "m4", "category": "personal", "reason": "Friend"}])"));

    SenderRuleClassifier c("personal", claude());
    const auto out = c.classify({mail("m1", "Boss@Corp.com"), mail("m2", "other@corp.com"),
                                 mail("m3", "deals@shop.com"), mail("m4", "friend@mail.com")});

    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0],
              (Classification{"m1", "action_needed",
                              "Sender rule: Boss@Corp.com \u2192 action_needed", "sender_rule"}));
    EXPECT_EQ(out[1], (Classification{"m2", "work", "Colleague", "claude"}));
    EXPECT_EQ(out[2],
              (Classification{"m3", "promotions", "Sender rule: deals@shop.com \u2192 promotions",
                              "sender_rule"}));
    EXPECT_EQ(out[3], (Classification{"m4", "personal", "Friend", "claude"}));

    ASSERT_EQ(fake.request_count(), 1u) << "the residue is one batch";
    std::vector<std::string> sent;
    for (const auto& email : fake.requests()[0].classifier_emails())
        sent.push_back(email["msg_id"]);
    EXPECT_EQ(sent, (std::vector<std::string>{"m2", "m4"}));
}

TEST_F(SenderRuleClassifierTest, ABatchFullyCoveredByRulesMakesNoModelCall) {
    add_rule("personal", "a@x.com", "receipts");
    add_rule("personal", "b@y.com", "orders");
    SenderRuleClassifier c("personal", claude());
    const auto out = c.classify({mail("1", "a@x.com"), mail("2", "B@Y.com"), mail("3", "a@x.com")});
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[1].category, "orders");
    EXPECT_EQ(out[2].category, "receipts");
    EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(SenderRuleClassifierTest, ReadsTheRulesWithOneQueryPerBatch) {
    add_rule("personal", "a@x.com", "receipts");
    std::vector<EmailToClassify> emails;
    for (int i = 0; i < 250; ++i)
        emails.push_back(mail(std::to_string(i), "sender" + std::to_string(i % 40) + "@x.com"));
    emails.push_back(mail("rule", "a@x.com"));
    emails.push_back(mail("no-sender", ""));

    SenderRuleClassifier c("personal", std::make_unique<HeuristicClassifier>());
    RuleQueryCounter counter;
    const auto out = c.classify(emails);
    EXPECT_EQ(counter.count(), 1);
    ASSERT_EQ(out.size(), emails.size());
    EXPECT_EQ(out[250].classifier_used, "sender_rule");
    EXPECT_EQ(out[0].classifier_used, "heuristic");

    EXPECT_TRUE(c.classify({}).empty());
    EXPECT_EQ(counter.count(), 1) << "an empty batch reads nothing";
}

TEST_F(SenderRuleClassifierTest, MessagesTheInnerClassifierSkipsAreLeftOut) {
    SenderRuleClassifier c("personal", std::make_unique<PartialClassifier>());
    const auto out =
        c.classify({mail("a", "x@x.com"), mail("skip", "y@y.com"), mail("c", "z@z.com")});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].msg_id, "a");
    EXPECT_EQ(out[1].msg_id, "c");
}

TEST_F(SenderRuleClassifierTest, DatabaseAndModelErrorsPropagate) {
    fake.enqueue(FakeReply::invalid_key());
    SenderRuleClassifier with_model("personal", claude());
    EXPECT_THROW(with_model.classify({mail("1", "a@x.com")}), AnthropicApiError);

    session_scope([](Session& s) { s.execute("DROP TABLE sender_rules"); });
    SenderRuleClassifier c("personal", std::make_unique<HeuristicClassifier>());
    EXPECT_THROW(c.classify({mail("1", "a@x.com")}), std::exception);
}
