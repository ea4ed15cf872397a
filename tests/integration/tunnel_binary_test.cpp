// Provisioning the tunnel daemon's executable from a package into the app home.
#include "tunnel_binary.h"

#include "constants.h"
#include "support/app_home.h"
#include "support/env.h"
#include "support/files.h"
#include "support/logging.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace launcher;
namespace fs = std::filesystem;

namespace {

struct Package {
    Package() : dir(testsupport::make_temp_dir("nimbal-package")) {}
    ~Package() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    TunnelBinaryPlace place(bool packaged = true) const {
        return {packaged, dir / "resources", dir / "home", backend::Platform::Linux};
    }
    void ship(const std::string& content) const {
        fs::create_directories(dir / "resources/bin");
        support::atomic_write_file(dir / "resources/bin/cloudflared", content, fs::perms(0644));
    }
    fs::path copy() const { return dir / "home/bin/cloudflared"; }
    fs::path dir;
};

} // namespace

TEST(TunnelBinary, TheShippedExecutableIsCopiedOnceAndKeptExecutable) {
    Package pkg;
    pkg.ship("#!/bin/sh\necho v1\n");

    provision_cloudflared(pkg.place(false));
    EXPECT_FALSE(fs::exists(pkg.copy())) << "a run from a checkout changes nothing";

    support::LogCapture logs;
    provision_cloudflared(pkg.place());
    ASSERT_TRUE(fs::is_regular_file(pkg.copy()));
    EXPECT_EQ(support::read_file(pkg.copy()), "#!/bin/sh\necho v1\n");
    EXPECT_EQ(::access(pkg.copy().c_str(), X_OK), 0) << "executable by its owner";
    EXPECT_TRUE(logs.contains("provisioned cloudflared \u2192 " + pkg.copy().string()));

    pkg.ship("#!/bin/sh\necho v2\n");
    provision_cloudflared(pkg.place());
    EXPECT_EQ(support::read_file(pkg.copy()), "#!/bin/sh\necho v1\n") << "never replaced";
}

TEST(TunnelBinary, TheCopyAndTheFoldersItMakesAreTheOwnersOnly) {
    Package pkg;
    pkg.ship("#!/bin/sh\necho v1\n");
    fs::permissions(pkg.dir / "resources/bin/cloudflared", fs::perms(0755));
    const mode_t saved = ::umask(022);
    provision_cloudflared(pkg.place());
    ::umask(saved);
    for (const fs::path& p : {pkg.dir / "home", pkg.dir / "home/bin", pkg.copy()}) {
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
    }
}

TEST(TunnelBinary, AMissingBinaryOrAnUnwritableHomeOnlyLogs) {
    Package pkg;
    {
        support::LogCapture logs;
        provision_cloudflared(pkg.place());
        EXPECT_TRUE(logs.contains("no tunnel binary ships at"));
        EXPECT_FALSE(fs::exists(pkg.dir / "home"));
    }
    // bin/ cannot be made: a file of that name is in the way (fails for root too).
    pkg.ship("binary");
    fs::create_directories(pkg.dir / "home");
    support::atomic_write_file(pkg.dir / "home/bin", "not a folder");
    support::LogCapture logs;
    EXPECT_NO_THROW(provision_cloudflared(pkg.place()));
    EXPECT_TRUE(logs.contains("could not provision cloudflared at"));
    EXPECT_TRUE(fs::is_regular_file(pkg.dir / "home/bin")) << "left as it was";
}

// A sandbox run keeps to its own home: the daemon is copied there, not into the real one.
TEST(TunnelBinary, ASandboxRunProvisionsIntoTheSandboxHome) {
    Package pkg;
    pkg.ship("#!/bin/sh\n");
    const fs::path user_home = pkg.dir / "user";
    fs::create_directories(user_home);
    const std::string saved_home = support::env_get("HOME");
    const std::string saved_app_home = support::env_get(backend::APP_HOME_ENV);
    support::env_set("HOME", user_home.string());
    support::env_unset(backend::APP_HOME_ENV);
    prepare_app_home(true, [&] {
        TunnelBinaryPlace place = pkg.place();
        place.app_home = backend::app_home();
        return place;
    });
    EXPECT_TRUE(fs::is_regular_file(user_home / ".nimbal-email-sandbox/bin/cloudflared"));
    EXPECT_FALSE(fs::exists(user_home / ".nimbal-email")) << "the real home was touched";
    support::env_set("HOME", saved_home);
    if (saved_app_home.empty())
        support::env_unset(backend::APP_HOME_ENV);
    else
        support::env_set(backend::APP_HOME_ENV, saved_app_home);
}
