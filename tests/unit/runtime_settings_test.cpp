#include "runtime_settings.h"

#include "support/app_home.h"
#include "support/env.h"
#include "support/helpers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

using namespace backend;
using namespace support;

namespace {
mode_t file_mode(const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}
} // namespace

TEST(RuntimeSettings, UnreadableOrForeignFilesReadAsDefaults) {
    // Every key the product knows, with its default, in the order the file lists them.
    const auto defaults = nlohmann::ordered_json::parse(R"({
        "anthropic_api_key": "", "ntfy_topic": "", "ntfy_base_url": "", "site_url": "",
        "primary_voice": "", "setup_completed": false, "briefing_hour": 7, "briefing_minute": 0,
        "briefing_weekdays_only": true, "briefing_enabled": true, "pending_update": null,
        "access_pin_hash": "",
        "session_secret": "", "session_generation": 0, "access_pin_long": false,
        "install_id": "", "telemetry_opt_in": false,
        "crash_reports_opt_in": false, "sentry_dsn": "", "setup_started_at": null,
        "first_brief_done": false, "initial_backlog_done": false,
        "remote_access_enabled": false, "remote_access_skipped": false, "tunnel_id": "",
        "tunnel_subdomain": ""})");
    testsupport::TempAppHome home;
    EXPECT_EQ(load_runtime_settings(), defaults) << "no file";
    EXPECT_FALSE(setup_completed());
    for (const char* text : {"[]", "{not json", "", "42", "\"text\""}) {
        home.write("settings.json", text);
        EXPECT_EQ(load_runtime_settings(), defaults) << text;
    }
}

TEST(RuntimeSettings, FileValuesWinAndUnknownKeysAreDropped) {
    testsupport::TempAppHome home;
    home.write("settings.json", R"({"briefing_hour": 6, "mystery": 1, "pending_update": null})");
    auto s = load_runtime_settings();
    EXPECT_EQ(s["briefing_hour"], 6);
    EXPECT_FALSE(s.contains("mystery"));
    EXPECT_EQ(s.size(), 26u) << "every known key, no other";

    save_runtime_settings({{"mystery", 2}});
    auto text = home.read("settings.json");
    EXPECT_EQ(text.find("mystery"), std::string::npos);
    EXPECT_NE(text.find("\"briefing_hour\": 6"), std::string::npos);
    EXPECT_NE(text.find("\"tunnel_subdomain\""), std::string::npos) << "every known key is written";
}

TEST(RuntimeSettings, SaveWritesTheFileFormat) {
    testsupport::TempAppHome home;
    auto result = save_runtime_settings(
        {{"site_url", "https://b\u00fcro.example"}, {"pending_update", nullptr}});
    EXPECT_EQ(result["site_url"], "https://b\u00fcro.example");
    EXPECT_TRUE(result["pending_update"].is_null());

    const std::string text = home.read("settings.json");
    EXPECT_EQ(text.rfind("{\n  \"anthropic_api_key\": \"\",\n  \"ntfy_topic\": \"\",", 0), 0u)
        << "two-space indentation, keys in table order";
    EXPECT_NE(text.find("b\\u00fcro"), std::string::npos) << "non-ASCII escaped";
    EXPECT_NE(text.back(), '\n') << "no trailing newline";
    EXPECT_EQ(file_mode(home / "settings.json"), 0600u);
    for (const auto& entry : std::filesystem::directory_iterator(home.path()))
        EXPECT_EQ(entry.path().filename().string().rfind("settings.json.tmp", 0), std::string::npos)
            << "no temporary file is left behind";
}

TEST(RuntimeSettings, SaveKeepsTheOldFileWhenItCannotWrite) {
    testsupport::TempAppHome home;
    save_runtime_settings({{"briefing_hour", 5}});
    {
        testsupport::FileSizeLimit disk_full(16);
        EXPECT_THROW(save_runtime_settings({{"briefing_hour", 9}}), std::exception);
    }
    EXPECT_EQ(load_runtime_settings()["briefing_hour"], 5);
}

TEST(RuntimeSettings, GetSettingPrefersANonEmptyEnvironmentVariable) {
    testsupport::TempAppHome home;
    save_runtime_settings({{"anthropic_api_key", "file-key"}});
    env_set("ANTHROPIC_API_KEY", "env-key");
    EXPECT_EQ(get_setting("anthropic_api_key", std::string("ANTHROPIC_API_KEY")), "env-key");
    env_set("ANTHROPIC_API_KEY", "");
    EXPECT_EQ(get_setting("anthropic_api_key", std::string("ANTHROPIC_API_KEY")), "file-key");
    save_runtime_settings({{"anthropic_api_key", ""}});
    EXPECT_EQ(get_setting("anthropic_api_key", std::string("ANTHROPIC_API_KEY")), std::nullopt);
    env_unset("ANTHROPIC_API_KEY");
}

TEST(RuntimeSettings, GetSettingTreatsFalsyValuesAsAbsent) {
    testsupport::TempAppHome home;
    EXPECT_EQ(get_setting("briefing_minute"), std::nullopt) << "0 is falsy";
    EXPECT_EQ(get_setting("briefing_hour"), "7");
    EXPECT_EQ(get_setting("setup_completed"), std::nullopt);
    EXPECT_EQ(get_setting("no_such_key"), std::nullopt);
}

TEST(RuntimeSettings, ConcurrentSavesLoseNoKey) {
    testsupport::TempAppHome home;
    const char* keys[] = {"ntfy_topic",       "site_url",   "tunnel_id",
                          "tunnel_subdomain", "sentry_dsn", "primary_voice"};
    std::vector<std::thread> threads;
    for (const char* key : keys)
        threads.emplace_back([key] {
            for (int i = 0; i < 20; ++i)
                save_runtime_settings({{key, std::string(key) + std::to_string(i)}});
        });
    for (auto& t : threads)
        t.join();
    auto s = load_runtime_settings();
    for (const char* key : keys)
        EXPECT_EQ(s[key], std::string(key) + "19") << key;
}
