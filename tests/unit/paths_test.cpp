#include "paths.h"

#include "support/app_home.h"
#include "support/env.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace backend;
using namespace support;
namespace fs = std::filesystem;

namespace {

// Runs a test body with HOME and the override variables set as given, restoring them after.
class EnvGuard {
  public:
    EnvGuard() {
        for (const char* v : {"HOME", "NIMBAL_EMAIL_HOME", "SORVANE_HOME", "LOCALAPPDATA"})
            saved_.emplace_back(v, env_lookup(v));
    }
    ~EnvGuard() {
        for (auto& [k, v] : saved_) {
            if (v)
                env_set(k, *v);
            else
                env_unset(k);
        }
        override_install_root_for_testing(std::nullopt);
    }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

} // namespace

TEST(AppHome, OverrideVariablesInOrderOfPrecedence) {
    EnvGuard guard;
    const fs::path tmp = testsupport::make_temp_dir("nimbal-paths");
    env_set("HOME", tmp.string());

    env_set("NIMBAL_EMAIL_HOME", "~/not-yet/there");
    env_set("SORVANE_HOME", "/legacy");
    EXPECT_EQ(app_home(), fs::weakly_canonical(tmp) / "not-yet" / "there");

    env_set("NIMBAL_EMAIL_HOME", "");
    EXPECT_EQ(app_home(), fs::path("/legacy"));

    // A relative override is made absolute; symbolic links are resolved.
    fs::create_directories(tmp / "real");
    fs::create_directory_symlink(tmp / "real", tmp / "link");
    env_set("NIMBAL_EMAIL_HOME", (tmp / "link").string());
    EXPECT_EQ(app_home(), fs::weakly_canonical(tmp / "real"));
    fs::remove_all(tmp);
}

TEST(AppHome, CheckoutThenLegacyThenPlatformDefault) {
    EnvGuard guard;
    const fs::path tmp = testsupport::make_temp_dir("nimbal-paths");
    env_unset("NIMBAL_EMAIL_HOME");
    env_unset("SORVANE_HOME");
    env_set("HOME", (tmp / "home").string());
    const fs::path checkout = tmp / "checkout";
    override_install_root_for_testing(checkout);

    fs::create_directories(checkout / "config");
    std::ofstream(checkout / "config" / "accounts.yaml") << "accounts: []\n";
    EXPECT_EQ(app_home(), checkout);

    fs::remove(checkout / "config" / "accounts.yaml");
    fs::create_directories(tmp / "home" / ".nimbal-email");
    EXPECT_EQ(app_home(), tmp / "home" / ".nimbal-email");

    fs::remove_all(tmp / "home" / ".nimbal-email");
    EXPECT_EQ(app_home(), tmp / "home" / ".nimbal-email") << "the default need not exist yet";
    fs::remove_all(tmp);
}

TEST(AppHome, PlatformDefaults) {
    const fs::path home = "/u/ada";
    struct Case {
        Platform platform;
        std::string local_app_data;
        fs::path expected;
    } cases[] = {
        {Platform::Linux, "", "/u/ada/.nimbal-email"},
        {Platform::MacOS, "", "/u/ada/Library/Application Support/Nimbal Email"},
        {Platform::Windows, "", "/u/ada/AppData/Local/Nimbal Email"},
        {Platform::Windows, "/d/AppData", "/d/AppData/Nimbal Email"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detail::platform_default_home(c.platform, home, c.local_app_data), c.expected)
            << c.expected;
}

TEST(AppHome, LayoutAccessors) {
    testsupport::TempAppHome home;
    const fs::path h = app_home();
    EXPECT_EQ(config_dir(), h / "config");
    EXPECT_EQ(voice_dir(), h / "config" / "voice");
    EXPECT_EQ(credentials_dir(), h / "credentials");
    EXPECT_EQ(data_dir(), h / "data");
    EXPECT_EQ(settings_path(), h / "settings.json");
    EXPECT_EQ(env_path(), h / ".env");
}

TEST(Bootstrap, CreatesTheLayoutAndSeedsOnlyMissingFiles) {
    testsupport::TempAppHome home;
    bootstrap_app_home();
    for (const char* dir : {"config", "config/voice", "credentials", "data"})
        EXPECT_TRUE(fs::is_directory(home / dir)) << dir;
    const std::string seeded_labels = home.read("config/labels.yaml");
    EXPECT_NE(seeded_labels.find("key: briefed"), std::string::npos);
    EXPECT_NE(home.read("config/accounts.yaml").find("accounts: []"), std::string::npos);

    home.write("config/labels.yaml", "labels: []  # mine\n");
    bootstrap_app_home();
    EXPECT_EQ(home.read("config/labels.yaml"), "labels: []  # mine\n");
}

TEST(Bootstrap, MissingSeedLeavesTheFileMissing) {
    testsupport::TempAppHome home;
    EnvGuard guard;
    const fs::path root = testsupport::make_temp_dir("nimbal-root");
    fs::create_directories(root / "backend" / "_defaults");
    std::ofstream(root / "backend" / "_defaults" / "accounts.yaml") << "accounts: []\n";
    override_install_root_for_testing(root);
    bootstrap_app_home();
    EXPECT_TRUE(fs::exists(home / "config" / "accounts.yaml"));
    EXPECT_FALSE(fs::exists(home / "config" / "labels.yaml"));
    fs::remove_all(root);
}
