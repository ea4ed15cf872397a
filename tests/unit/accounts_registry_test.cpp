#include "accounts.h"

#include "config.h"
#include "errors.h"
#include "support/app_home.h"

#include "support/helpers.h"

#include <gtest/gtest.h>

using namespace backend;

namespace {
const std::string INVALID_NAME_TAIL =
    "': use lowercase letters, digits, _ or - (1-31 chars, must start with a letter or digit).";
} // namespace

TEST(AccountNames, TheNameRule) {
    for (const std::string& ok :
         std::vector<std::string>{"a", "work-2", "x_y", "0", std::string(31, 'a')})
        EXPECT_NO_THROW(detail::validate_account_name(ok)) << ok;
    for (const std::string& bad :
         std::vector<std::string>{"", "Work", "-a", "_a", "a.b", "a/b", "a b", "..",
                                  "\xc3\xa9t\xc3\xa9", std::string(32, 'a')}) {
        EXPECT_EQ(testsupport::message_of([&] { detail::validate_account_name(bad); }),
                  "Invalid account name '" + bad + INVALID_NAME_TAIL)
            << bad;
    }
}

TEST(Registry, AddWritesTheEntryTheHeaderAndTheFolder) {
    testsupport::TempAppHome home;
    home.set_accounts_yaml("# my own note\naccounts: []\nextra: {keep: me}\n");
    auto entry = add_account({.name = "work", .email = "me@w.example"});
    EXPECT_EQ(
        entry.dump(),
        R"({"name":"work","email":"me@w.example","enabled":false,"classifier":"claude","display_name":"work","category":"","description":""})");
    EXPECT_TRUE(std::filesystem::is_directory(home / "credentials" / "work"));

    const std::string text = home.read("config/accounts.yaml");
    EXPECT_EQ(text.rfind(ACCOUNTS_FILE_HEADER, 0), 0u);
    EXPECT_EQ(text.find("my own note"), std::string::npos)
        << "comments outside the header are dropped";
    EXPECT_NE(text.find("extra:"), std::string::npos) << "unknown keys survive";
    EXPECT_EQ(get_settings()->account("work").classifier, "claude")
        << "the settings cache was cleared";
}

TEST(Registry, AddRefusesBadInputWithoutTouchingTheFile) {
    testsupport::TempAppHome home;
    add_account({.name = "work", .email = "a@x"});
    const std::string before = home.read("config/accounts.yaml");
    EXPECT_EQ(testsupport::message_of([] { add_account({.name = "work", .email = "b@x"}); }),
              "Account 'work' already exists");
    EXPECT_EQ(testsupport::message_of([] { add_account({.name = "Bad", .email = "b@x"}); }),
              "Invalid account name 'Bad" + INVALID_NAME_TAIL);
    EXPECT_EQ(testsupport::message_of(
                  [] { add_account({.name = "ok", .email = "b@x", .classifier = "gpt"}); }),
              "classifier must be 'claude' or 'heuristic', got 'gpt'");
    EXPECT_EQ(home.read("config/accounts.yaml"), before);
}

TEST(Registry, UnicodeAndTrickyScalarsSurviveARewrite) {
    testsupport::TempAppHome home;
    add_account({.name = "home",
                 .email = "me@h",
                 .display_name = "Zo\u00eb's m\u00e4il \U0001F4EC",
                 .category = "true",
                 .description = "123"});
    add_account({.name = "other", .email = "o@h", .description = "a: b # c"});
    const std::string text = home.read("config/accounts.yaml");
    EXPECT_NE(text.find("Zo\u00eb"), std::string::npos) << "UTF-8 written as is";
    auto s = get_settings();
    EXPECT_EQ(s->account("home").display_name, "Zo\u00eb's m\u00e4il \U0001F4EC");
    EXPECT_EQ(s->account("home").category, "true");
    EXPECT_EQ(s->account("home").description, "123");
    EXPECT_EQ(s->account("other").description, "a: b # c");
    auto doc = read_accounts_doc();
    EXPECT_TRUE(doc["accounts"][0]["category"].is_string()) << "quoted so it reads back as text";
}

TEST(Registry, UpdateCopiesOnlyKnownFields) {
    testsupport::TempAppHome home;
    add_account({.name = "work", .email = "a@x"});
    auto entry = update_account("work", {{"enabled", true}, {"name", "renamed"}, {"color", "red"}});
    EXPECT_EQ(entry["enabled"], true);
    EXPECT_EQ(entry["name"], "work");
    EXPECT_FALSE(entry.contains("color"));
    EXPECT_TRUE(get_settings()->account("work").enabled);
    EXPECT_EQ(testsupport::message_of([] {
                  update_account("nope", {{"enabled", true}});
              }),
              "Unknown account: nope");
}

TEST(Registry, RemoveDropsPrimaryVoiceAndOptionallyCredentials) {
    testsupport::TempAppHome home;
    add_account({.name = "work", .email = "a@x"});
    add_account({.name = "home", .email = "b@x"});
    set_primary_voice("work");
    home.write("credentials/work/token.json", "{}");
    home.write("credentials/home/token.json", "{}");
    home.write("credentials/client_secret.json", "{}");

    EXPECT_FALSE(remove_account("nope"));
    EXPECT_TRUE(remove_account("work", /*purge_credentials=*/true));
    EXPECT_FALSE(read_accounts_doc().contains("primary_voice"));
    EXPECT_FALSE(std::filesystem::exists(home / "credentials" / "work"));
    EXPECT_TRUE(std::filesystem::exists(home / "credentials" / "client_secret.json"));

    EXPECT_TRUE(remove_account("home"));
    EXPECT_TRUE(std::filesystem::exists(home / "credentials" / "home" / "token.json"));
}

TEST(Registry, RemoveOfAnUnknownNameDoesNotRewrite) {
    testsupport::TempAppHome home;
    home.set_accounts_yaml("# hand comment\naccounts: []\n");
    EXPECT_FALSE(remove_account("ghost"));
    EXPECT_EQ(home.read("config/accounts.yaml"), "# hand comment\naccounts: []\n");
}

TEST(Registry, PrimaryVoice) {
    testsupport::TempAppHome home;
    add_account({.name = "alice", .email = "a@x"});
    set_primary_voice("alice");
    EXPECT_EQ(read_accounts_doc()["primary_voice"], "alice");
    EXPECT_EQ(get_settings()->primary_voice, "alice");
    EXPECT_EQ(testsupport::message_of([] { set_primary_voice("bob"); }), "Unknown account: bob");
    set_primary_voice(std::nullopt);
    EXPECT_FALSE(read_accounts_doc().contains("primary_voice"));
}

TEST(Registry, MalformedDocuments) {
    testsupport::TempAppHome home;
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"- a\n- b\n", "accounts.yaml top-level is not a mapping"},
        {"accounts: 5\n", "accounts.yaml 'accounts' is not a list"},
    };
    for (const auto& c : cases) {
        home.set_accounts_yaml(c.text);
        EXPECT_EQ(testsupport::message_of([] { read_accounts_doc(); }), c.message);
        EXPECT_THROW(add_account({.name = "x", .email = "y"}), ValidationError);
        EXPECT_EQ(home.read("config/accounts.yaml"), c.text);
    }
    home.set_accounts_yaml("primary_voice: x\n");
    EXPECT_TRUE(read_accounts_doc()["accounts"].empty()) << "absent list reads as empty";
    home.set_accounts_yaml("");
    EXPECT_TRUE(read_accounts_doc()["accounts"].empty()) << "empty file is an empty mapping";
}
