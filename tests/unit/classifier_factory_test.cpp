#include "classifier.h"

#include "claude_classifier.h"
#include "config.h"
#include "heuristic_classifier.h"
#include "sender_rule_classifier.h"
#include "support/app_home.h"
#include "support/env.h"
#include "support/logging.h"

#include <gtest/gtest.h>

using namespace backend;
using namespace support;

namespace {

class ClassifierFactoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        home.set_accounts_yaml(
            "accounts:\n"
            "  - {name: personal, email: me@example.com, enabled: true, classifier: claude}\n"
            "  - {name: shouty, email: s@example.com, enabled: true, classifier: CLAUDE}\n"
            "  - {name: work, email: w@example.com, enabled: true, classifier: heuristic}\n"
            "  - {name: odd, email: o@example.com, enabled: true, classifier: gpt}\n"
            "  - {name: plain, email: p@example.com, enabled: true}\n");
    }
    void TearDown() override { env_unset("ANTHROPIC_API_KEY"); }

    static void set_key(const std::string& key) {
        env_set("ANTHROPIC_API_KEY", key);
        clear_settings_cache();
    }

    // The inner classifier's name, checking that the factory wrapped it in the rule classifier.
    static std::string inner_of(const std::string& account) {
        auto c = ClassifierFactory::for_account(get_settings()->account(account));
        auto* rules = dynamic_cast<SenderRuleClassifier*>(c.get());
        if (!rules) return "not wrapped";
        EXPECT_EQ(rules->name(), "sender_rule");
        EXPECT_EQ(rules->account_name(), account);
        return rules->inner().name();
    }

    testsupport::TempAppHome home;
};

} // namespace

TEST_F(ClassifierFactoryTest, ChoosesTheModelOnlyWhenAskedForAndAKeyIsConfigured) {
    set_key("sk-ant-configured");
    EXPECT_EQ(inner_of("personal"), "claude");
    EXPECT_EQ(inner_of("shouty"), "claude") << "the value is read in any letter case";
    EXPECT_EQ(inner_of("work"), "heuristic");
    EXPECT_EQ(inner_of("odd"), "heuristic");
    EXPECT_EQ(inner_of("plain"), "heuristic");

    auto c = ClassifierFactory::for_account(get_settings()->account("personal"));
    const auto& claude =
        dynamic_cast<const ClaudeClassifier&>(dynamic_cast<SenderRuleClassifier&>(*c).inner());
    EXPECT_EQ(claude.client_options().api_key, "sk-ant-configured");
    EXPECT_EQ(claude.client_options().max_retries, 5);
}

TEST_F(ClassifierFactoryTest, FallsBackToTheHeuristicsWithAWarningWhenNoKeyIsConfigured) {
    LogCapture log;
    EXPECT_EQ(inner_of("personal"), "heuristic");
    const std::string warning = "Account personal wants Claude classifier but ANTHROPIC_API_KEY is "
                                "unset; falling back to heuristic";
    auto warnings = [&] {
        int seen = 0;
        for (const auto& line : log.lines())
            if (line.find("falling back to heuristic") != std::string::npos) {
                ++seen;
                EXPECT_NE(line.find("WARNING backend.classifier: " + warning), std::string::npos)
                    << line;
            }
        return seen;
    };
    EXPECT_EQ(warnings(), 1) << "once per classifier built";
    inner_of("work");
    inner_of("odd");
    EXPECT_EQ(warnings(), 1) << "no warning for accounts that do not ask for the model";
    inner_of("personal");
    EXPECT_EQ(warnings(), 2);
}

TEST_F(ClassifierFactoryTest, AKeySavedInTheSettingsFileCounts) {
    home.write("settings.json", R"({"anthropic_api_key": "sk-ant-from-file"})");
    clear_settings_cache();
    EXPECT_EQ(inner_of("personal"), "claude");
}
