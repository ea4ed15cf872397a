// The account management endpoints over real HTTP, with their statuses and texts.
#include "accounts.h"
#include "support/app_home.h"
#include "support/running_app.h"

#include <gtest/gtest.h>

#include <thread>

using namespace backend;
using namespace support;
using testsupport::RunningApp;
using testsupport::TempAppHome;
using Json = nlohmann::json;

namespace {
Json j(const http::Response& r) {
    return Json::parse(r.body);
}
} // namespace

TEST(AccountsApi, CreateListPatchDelete) {
    TempAppHome home;
    RunningApp app;
    auto created = app.send("POST", "/api/accounts",
                            R"({"name":"work","email":"me@w.example","enabled":true})");
    ASSERT_EQ(created.status, 201);
    EXPECT_EQ(
        created.body,
        R"({"name":"work","email":"me@w.example","enabled":true,"classifier":"claude","display_name":"work","category":"","description":""})");
    EXPECT_NE(home.read("config/accounts.yaml").find("display_name: work"), std::string::npos);

    home.write("config/accounts.yaml",
               home.read("config/accounts.yaml") +
                   "  - {name: hand, email: h@x}\n"); // hand edit, no classifier
    auto listed = j(app.send("PATCH", "/api/accounts/work", R"({"enabled": false})"));
    EXPECT_EQ(listed["enabled"], false);
    EXPECT_EQ(listed["email"], "me@w.example") << "the full summary comes back";

    auto list = j(app.get("/api/accounts"))["accounts"];
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1]["name"], "hand");
    EXPECT_EQ(list[1]["classifier"], "heuristic");
    EXPECT_EQ(list[1]["display_name"], "");

    auto removed = app.send("DELETE", "/api/accounts/work?purge_credentials=true");
    EXPECT_EQ(removed.status, 200);
    EXPECT_EQ(j(removed), (Json{{"ok", true}, {"message", "Removed account work"}}));
    EXPECT_FALSE(std::filesystem::exists(home / "credentials" / "work"));
}

TEST(AccountsApi, ReadsOutliveACacheClearWhileTheSettingsAreRead) {
    TempAppHome home;
    RunningApp app;
    ASSERT_EQ(app.send("POST", "/api/accounts", R"({"name":"work","email":"a@x"})").status, 201);
    ASSERT_EQ(app.send("PUT", "/api/primary-voice", R"({"name":"work"})").status, 200);
    // Every record read from now on is dropped from the cache before its reader uses it.
    clear_settings_cache();
    backend::detail::set_settings_build_hook(clear_settings_cache);
    const auto list = app.get("/api/accounts");
    const auto voice = app.get("/api/primary-voice");
    backend::detail::set_settings_build_hook(nullptr);
    EXPECT_EQ(j(list)["accounts"][0]["name"], "work") << list.body;
    EXPECT_EQ(j(voice)["name"], "work") << voice.body;
}

TEST(AccountsApi, ErrorsAndTheirTexts) {
    TempAppHome home;
    RunningApp app;
    ASSERT_EQ(app.send("POST", "/api/accounts", R"({"name":"work","email":"a@x"})").status, 201);
    struct Case {
        const char* method;
        const char* path;
        const char* body;
        int status;
        const char* detail;
    } cases[] = {
        {"POST", "/api/accounts", R"({"name":"work","email":"b@x"})", 400,
         "Account 'work' already exists"},
        {"POST", "/api/accounts", R"({"name":"Work","email":"b@x"})", 400,
         "Invalid account name 'Work': use lowercase letters, digits, _ or - (1-31 chars, must "
         "start with a "
         "letter or digit)."},
        {"POST", "/api/accounts", R"({"name":"","email":"b@x"})", 422, nullptr},
        {"POST", "/api/accounts", R"({"name":"abcdefghijklmnopqrstuvwxyz012345","email":"b@x"})",
         422, nullptr},
        {"POST", "/api/accounts", R"({"name":"x","email":"b@x","classifier":"gpt"})", 422, nullptr},
        {"POST", "/api/accounts", R"({"name":"x"})", 422, nullptr},
        {"PATCH", "/api/accounts/work", "{}", 400, "No fields to update"},
        {"PATCH", "/api/accounts/work", R"({"email": null})", 400, "No fields to update"},
        {"PATCH", "/api/accounts/ghost", R"({"enabled": true})", 404, "Unknown account: ghost"},
        {"PATCH", "/api/accounts/work", R"({"enabled": "maybe"})", 422, nullptr},
        {"DELETE", "/api/accounts/ghost", "", 404, "Unknown account: ghost"},
        {"DELETE", "/api/accounts/work?purge_credentials=perhaps", "", 422, nullptr},
        {"PUT", "/api/primary-voice", R"({"name":"ghost"})", 404, "Unknown account: ghost"},
        {"PUT", "/api/primary-voice", "", 422, nullptr},
        {"PUT", "/api/primary-voice", " ", 422, nullptr},
    };
    for (const auto& c : cases) {
        auto r = app.send(c.method, c.path, c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body;
        if (c.detail) {
            EXPECT_EQ(j(r)["detail"], c.detail) << c.path << " " << c.body;
        }
    }
}

TEST(AccountsApi, MalformedRegistryAnswers400) {
    TempAppHome home;
    RunningApp app;
    home.write("config/accounts.yaml", "accounts: 5\n");
    auto r = app.send("POST", "/api/accounts", R"({"name":"x","email":"b@x"})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(j(r)["detail"], "accounts.yaml 'accounts' is not a list");
}

TEST(AccountsApi, PrimaryVoice) {
    TempAppHome home;
    RunningApp app;
    app.send("POST", "/api/accounts", R"({"name":"alice","email":"a@x"})");
    EXPECT_EQ(j(app.get("/api/primary-voice")), (Json{{"name", nullptr}}));
    auto set = app.send("PUT", "/api/primary-voice", R"({"name":"alice"})");
    EXPECT_EQ(j(set), (Json{{"ok", true}, {"message", "primary_voice set to 'alice'"}}));
    EXPECT_EQ(read_accounts_doc()["primary_voice"], "alice");
    EXPECT_EQ(j(app.get("/api/primary-voice")), (Json{{"name", "alice"}}));
    auto cleared = app.send("PUT", "/api/primary-voice", R"({"name":null})");
    EXPECT_EQ(j(cleared)["ok"], true);
    EXPECT_FALSE(read_accounts_doc().contains("primary_voice"));
    EXPECT_EQ(j(app.get("/api/primary-voice")), (Json{{"name", nullptr}}));
}

TEST(AccountsApi, PrimaryVoiceOfARemovedAccountReadsAsNone) {
    TempAppHome home;
    RunningApp app;
    // A hand-edited file may name an account that does not exist.
    home.write("config/accounts.yaml",
               "accounts:\n  - name: bob\n    email: b@x\nprimary_voice: carol\n");
    EXPECT_EQ(j(app.get("/api/primary-voice")), (Json{{"name", nullptr}}));
}

TEST(AccountsApi, ConcurrentCreationsLoseNothing) {
    TempAppHome home;
    RunningApp app;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&app, i] {
            auto r = app.send("POST", "/api/accounts",
                              Json{{"name", "a" + std::to_string(i)}, {"email", "x@y"}}.dump());
            EXPECT_EQ(r.status, 201);
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(j(app.get("/api/accounts"))["accounts"].size(), 8u);
}
