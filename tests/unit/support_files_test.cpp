// Atomic file writes: the content and exact mode arrive together, a planted file or symbolic
// link beside the target is never written through, and a failure at any step leaves the old
// file and no temporary file behind.
#include "support/files.h"

#include "support/app_home.h"
#include "support/helpers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace fs = std::filesystem;
using support::atomic_write_file;
using support::read_file;

namespace {

std::atomic<bool> g_fail_fchmod{false};

} // namespace

// Every fchmod of this test program comes here, so that a test can make it fail the way a
// file system without permission bits (or a file of another owner) does.
extern "C" int fchmod(int fd, mode_t mode) noexcept {
    if (g_fail_fchmod.load()) {
        errno = EPERM;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_fchmod, fd, mode));
}

namespace {

class AtomicWrite : public ::testing::Test {
  protected:
    void SetUp() override { dir = testsupport::make_temp_dir("nimbal-files"); }
    void TearDown() override {
        g_fail_fchmod = false;
        fs::remove_all(dir);
    }

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(dir))
            out.push_back(entry.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    static unsigned mode_of(const fs::path& p) {
        struct stat st {};
        ::lstat(p.c_str(), &st);
        return st.st_mode & 07777;
    }

    fs::path dir;
};

} // namespace

TEST_F(AtomicWrite, ContentAndExactModeWithNothingLeftBeside) {
    const mode_t saved_umask = ::umask(077); // the final mode must not depend on the umask
    for (const unsigned mode : {0600u, 0644u}) {
        const fs::path target = dir / "data.json";
        atomic_write_file(target, "{\"v\": " + std::to_string(mode) + "}", fs::perms(mode));
        EXPECT_EQ(read_file(target), "{\"v\": " + std::to_string(mode) + "}");
        EXPECT_EQ(mode_of(target), mode);
        EXPECT_EQ(names(), std::vector<std::string>{"data.json"});
    }
    ::umask(saved_umask);
}

TEST_F(AtomicWrite, PlantedFilesAndLinksBesideTheTargetAreNeverWrittenThrough) {
    const fs::path target = dir / "settings.json";
    const fs::path elsewhere = dir / "elsewhere";
    atomic_write_file(elsewhere, "untouched", fs::perms(0644));
    // Someone who can write the directory prepares the name a predictable writer would use.
    fs::create_symlink(elsewhere, dir / "settings.json.tmp");

    atomic_write_file(target, "secret", fs::perms(0600));

    EXPECT_EQ(read_file(elsewhere), "untouched");
    EXPECT_TRUE(fs::is_symlink(dir / "settings.json.tmp"));
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(read_file(target), "secret");
    EXPECT_EQ(mode_of(target), 0600u);
}

TEST_F(AtomicWrite, APlantedFileOfAnotherOwnerDoesNotBecomeTheTarget) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    const fs::path planted = dir / "token.json.tmp";
    atomic_write_file(planted, "", fs::perms(0666));
    ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);

    atomic_write_file(dir / "token.json", "secret", fs::perms(0600));

    struct stat st {};
    ASSERT_EQ(::stat((dir / "token.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid()) << "the secret lives in a file of its writer";
    EXPECT_EQ(read_file(planted), "");
}

TEST_F(AtomicWrite, AFailedStepKeepsTheOldFileAndRemovesTheTemporaryOne) {
    struct Case {
        const char* name;
        std::function<void()> arrange, undo;
    };
    std::unique_ptr<testsupport::FileSizeLimit> disk_full;
    const Case cases[] = {
        {"the disk is full", [&] { disk_full = std::make_unique<testsupport::FileSizeLimit>(4); },
         [&] { disk_full.reset(); }},
        {"the permissions cannot be set", [] { g_fail_fchmod = true; },
         [] { g_fail_fchmod = false; }},
    };
    const fs::path target = dir / "config.yaml";
    atomic_write_file(target, "old", fs::perms(0644));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        EXPECT_THROW(atomic_write_file(target, "a new and longer text", fs::perms(0600)),
                     std::system_error);
        c.undo();
        EXPECT_EQ(read_file(target), "old");
        EXPECT_EQ(mode_of(target), 0644u);
        EXPECT_EQ(names(), std::vector<std::string>{"config.yaml"});
    }
}

TEST_F(AtomicWrite, ATargetThatCannotBeReplacedLeavesNoTemporaryFile) {
    fs::create_directories(dir / "taken" / "inside");
    EXPECT_THROW(atomic_write_file(dir / "taken", "text"), std::system_error);
    EXPECT_EQ(names(), std::vector<std::string>{"taken"});
}

TEST_F(AtomicWrite, ACreateNeverReplacesWhatIsThere) {
    const fs::path target = dir / "accounts.yaml";
    EXPECT_TRUE(support::atomic_create_file(target, "seed", fs::perms(0600)));
    EXPECT_EQ(read_file(target), "seed");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_FALSE(support::atomic_create_file(target, "another seed", fs::perms(0600)));
    EXPECT_EQ(read_file(target), "seed");
    // Not through a link either.
    const fs::path elsewhere = dir / "elsewhere";
    atomic_write_file(elsewhere, "untouched", fs::perms(0644));
    fs::create_symlink(elsewhere, dir / "labels.yaml");
    EXPECT_FALSE(support::atomic_create_file(dir / "labels.yaml", "seed", fs::perms(0600)));
    EXPECT_EQ(read_file(elsewhere), "untouched");
    EXPECT_EQ(names(), (std::vector<std::string>{"accounts.yaml", "elsewhere", "labels.yaml"}));
}

// The app home's folders and files are made private whatever the umask of the process.
class PrivateFiles : public AtomicWrite {
  protected:
    void SetUp() override {
        AtomicWrite::SetUp();
        saved_umask = ::umask(022);
    }
    void TearDown() override {
        ::umask(saved_umask);
        AtomicWrite::TearDown();
    }
    mode_t saved_umask = 0;
};

TEST_F(PrivateFiles, NewFoldersAreTheOwnersOnlyAndOldOnesKeepTheirMode) {
    fs::create_directory(dir / "old");
    fs::permissions(dir / "old", fs::perms(0755));
    support::create_private_directories(dir / "old" / "a" / "b");
    support::create_private_directories(dir / "old" / "a" / "b"); // again: nothing to do
    EXPECT_EQ(mode_of(dir / "old"), 0755u);
    EXPECT_EQ(mode_of(dir / "old" / "a"), 0700u);
    EXPECT_EQ(mode_of(dir / "old" / "a" / "b"), 0700u);
    atomic_write_file(dir / "file", "x", fs::perms(0600));
    EXPECT_THROW(support::create_private_directories(dir / "file" / "below"), std::system_error);
}

TEST_F(PrivateFiles, AnEmptyPrivateFileIsMadeOnlyWhereNothingIs) {
    EXPECT_TRUE(support::create_private_file(dir / "sorvane.db"));
    EXPECT_EQ(mode_of(dir / "sorvane.db"), 0600u);
    EXPECT_EQ(read_file(dir / "sorvane.db"), "");
    atomic_write_file(dir / "metrics.db", "rows", fs::perms(0644));
    EXPECT_FALSE(support::create_private_file(dir / "metrics.db"));
    EXPECT_EQ(read_file(dir / "metrics.db"), "rows");
    fs::create_symlink(dir / "nowhere", dir / "linked.db");
    EXPECT_FALSE(support::create_private_file(dir / "linked.db")) << "never through a link";
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    EXPECT_THROW(support::create_private_file(dir / "missing" / "x.db"), std::system_error);
}

TEST_F(PrivateFiles, TighteningTakesGroupAndOtherAccessOffButFollowsNoLink) {
    const fs::path outside = dir / "outside";
    fs::create_directories(outside / "inner");
    atomic_write_file(outside / "notes.md", "mine", fs::perms(0644));
    fs::permissions(outside, fs::perms(0755));
    const fs::path home = dir / "home";
    fs::create_directories(home / "data" / "deep");
    for (const fs::path& d : {home, home / "data", home / "data" / "deep"})
        fs::permissions(d, fs::perms(0755));
    atomic_write_file(home / "data" / "sorvane.db", "db", fs::perms(0644));
    atomic_write_file(home / "data" / "deep" / "run.sh", "#!/bin/sh\n", fs::perms(0755));
    atomic_write_file(home / "data" / "read-only", "r", fs::perms(0444));
    fs::create_symlink(outside / "notes.md", home / "data" / "voice.md");
    fs::create_directory_symlink(outside, home / "data" / "shared");

    EXPECT_EQ(support::remove_group_and_other_access(home / "data", true), 5);
    EXPECT_EQ(mode_of(home), 0755u) << "only what it was given";
    EXPECT_EQ(mode_of(home / "data"), 0700u);
    EXPECT_EQ(mode_of(home / "data" / "deep"), 0700u);
    EXPECT_EQ(mode_of(home / "data" / "sorvane.db"), 0600u);
    EXPECT_EQ(mode_of(home / "data" / "deep" / "run.sh"), 0700u) << "still runs for its owner";
    EXPECT_EQ(mode_of(home / "data" / "read-only"), 0400u);
    EXPECT_EQ(mode_of(outside), 0755u) << "a linked folder is not followed";
    EXPECT_EQ(mode_of(outside / "notes.md"), 0644u) << "a linked file is not followed";
    EXPECT_EQ(support::remove_group_and_other_access(home / "data", true), 0) << "once is enough";

    EXPECT_EQ(support::remove_group_and_other_access(home, false), 1);
    EXPECT_EQ(mode_of(home), 0700u);
    EXPECT_EQ(support::remove_group_and_other_access(home / "data" / "voice.md", true), 0);
    EXPECT_EQ(support::remove_group_and_other_access(dir / "missing", true), 0);
}
