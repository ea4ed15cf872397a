#include "paths.h"

#include "config.h"
#include "support/app_home.h"
#include "support/env.h"
#include "support/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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

// ---- a private app home ----

namespace {

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A umask that would leave new files readable by everyone, as many systems set it.
class LaxUmask {
  public:
    LaxUmask() : saved_(::umask(022)) {}
    ~LaxUmask() { ::umask(saved_); }

  private:
    mode_t saved_;
};

void write_with_mode(const fs::path& path, const std::string& text, unsigned mode) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms(mode));
}

} // namespace

TEST(Bootstrap, AFreshHomeIsTheOwnersOnly) {
    testsupport::TempAppHome base;
    LaxUmask lax;
    const fs::path home = base / "made" / "here";
    env_set("NIMBAL_EMAIL_HOME", home.string());
    bootstrap_app_home();
    for (const char* dir : {"made", "made/here", "made/here/config", "made/here/config/voice",
                            "made/here/credentials", "made/here/data", "made/here/logs"})
        EXPECT_EQ(mode_of(base / dir), 0700u) << dir;
    for (const char* file : {"config/accounts.yaml", "config/labels.yaml"})
        EXPECT_EQ(mode_of(home / file), 0600u) << file;
}

TEST(Bootstrap, AnOlderHomeIsTightenedAtStartAndWhatIsNotOursIsLeftAlone) {
    testsupport::TempAppHome home;
    LaxUmask lax;
    const fs::path outside = testsupport::make_temp_dir("nimbal-outside");
    write_with_mode(outside / "letter.md", "my own writing", 0644);
    fs::permissions(outside, fs::perms(0755));
    // As an install made under umask 022 left it.
    const char* const files[] = {"settings.json",
                                 ".env",
                                 "config/accounts.yaml",
                                 "config/labels.yaml",
                                 "config/voice/work.md",
                                 "credentials/client_secret.json",
                                 "credentials/work/token.json",
                                 "data/sorvane.db",
                                 "data/sorvane.db-wal",
                                 "data/sorvane.db-shm",
                                 "data/metrics.db",
                                 "logs/cloudflared.log"};
    home.write("config/accounts.yaml", "accounts: []\n");
    home.write("config/labels.yaml",
               read_file(install_root() / "backend/_defaults/labels.yaml").value_or(""));
    for (const char* file : files)
        write_with_mode(home / file, home.read(file), 0644);
    write_with_mode(home / "bin/cloudflared", "#!/bin/sh\n", 0755);
    write_with_mode(home / ".updates/v0.3.0/backend/main.py", "", 0644);
    write_with_mode(home / "notes.txt", "the user's own", 0644);
    fs::create_symlink(outside / "letter.md", home / "config/voice/letter.md");
    fs::create_directory_symlink(outside, home / "credentials/shared");
    for (const auto& entry : fs::recursive_directory_iterator(home.path()))
        if (entry.is_directory() && !entry.is_symlink()) fs::permissions(entry, fs::perms(0755));
    fs::permissions(home.path(), fs::perms(0755));

    get_settings(); // the first configuration load of a process

    EXPECT_EQ(mode_of(home.path()), 0700u);
    for (const char* dir : {"config", "config/voice", "credentials", "credentials/work", "data",
                            "logs", "bin", ".updates"})
        EXPECT_EQ(mode_of(home / dir), 0700u) << dir;
    for (const char* file : files)
        EXPECT_EQ(mode_of(home / file), 0600u) << file;
    EXPECT_EQ(mode_of(home / "bin/cloudflared"), 0700u) << "still runs";
    // Release code the updater staged keeps its modes; so do the user's own things.
    EXPECT_EQ(mode_of(home / ".updates/v0.3.0"), 0755u);
    EXPECT_EQ(mode_of(home / ".updates/v0.3.0/backend/main.py"), 0644u);
    EXPECT_EQ(mode_of(home / "notes.txt"), 0644u);
    EXPECT_EQ(mode_of(outside), 0755u) << "links are not followed";
    EXPECT_EQ(mode_of(outside / "letter.md"), 0644u) << "links are not followed";
    fs::remove_all(outside);
}

TEST(Bootstrap, ACheckoutThatIsItsOwnHomeKeepsTheModeOfItsTree) {
    testsupport::TempAppHome elsewhere;
    EnvGuard guard;
    LaxUmask lax;
    const fs::path root = testsupport::make_temp_dir("nimbal-checkout");
    fs::create_directories(root / "backend" / "_defaults");
    write_with_mode(root / "config/accounts.yaml", "accounts: []\n", 0644);
    write_with_mode(root / "README.md", "read me", 0644);
    fs::permissions(root, fs::perms(0755));
    fs::permissions(root / "config", fs::perms(0755));
    override_install_root_for_testing(root);
    env_unset("NIMBAL_EMAIL_HOME");
    ASSERT_TRUE(fs::equivalent(app_home(), root));
    bootstrap_app_home();
    EXPECT_EQ(mode_of(root), 0755u);
    EXPECT_EQ(mode_of(root / "README.md"), 0644u);
    EXPECT_EQ(mode_of(root / "config"), 0700u);
    EXPECT_EQ(mode_of(root / "config/accounts.yaml"), 0600u);
    EXPECT_EQ(mode_of(root / "data"), 0700u);
    fs::remove_all(root);
}
