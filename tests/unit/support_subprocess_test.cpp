#include "support/subprocess.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

using namespace support;
using namespace std::chrono_literals;

TEST(RunCommand, CapturesOutputsAndExitCode) {
    auto r = run_command({"sh", "-c", "printf out; printf err >&2; exit 3"}, 5s);
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.out, "out");
    EXPECT_EQ(r.err, "err");
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_FALSE(r.timed_out);
}

TEST(RunCommand, ArgumentsAreNeverInterpretedByAShell) {
    auto r = run_command({"printf", "%s", "$(echo hi); rm -rf /nonexistent"}, 5s);
    EXPECT_EQ(r.out, "$(echo hi); rm -rf /nonexistent");
}

TEST(RunCommand, FeedsLargeInputWithoutDeadlock) {
    const std::string input(1 << 20, 'x');
    auto r = run_command({"cat"}, 10s, input);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.size(), input.size());
}

TEST(RunCommand, TimeOutKillsAndMissingProgramFails) {
    const auto t0 = std::chrono::steady_clock::now();
    auto slow = run_command({"sleep", "10"}, 200ms);
    EXPECT_TRUE(slow.timed_out);
    EXPECT_EQ(slow.exit_code, -1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

    auto missing = run_command({"/nonexistent/program"}, 1s);
    EXPECT_FALSE(missing.started);
    EXPECT_EQ(missing.exit_code, -1);
}

namespace {

// A descriptor opened the way libraries often open theirs: without close-on-exec.
struct LeakyDescriptor {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ~LeakyDescriptor() { ::close(fd); }
};

std::set<std::string> descriptors_of(pid_t pid) {
    std::set<std::string> names;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        names.insert(entry.path().filename().string());
    return names;
}

const std::set<std::string> STANDARD = {"0", "1", "2"};

} // namespace

TEST(ChildDescriptors, EveryKindOfChildHoldsOnlyItsStandardDescriptors) {
    LeakyDescriptor leaky;
    ASSERT_GE(leaky.fd, 3);

    // A command run to completion: the shell lists its own descriptors (dash opens none for -c).
    const auto listed = run_command({"sh", "-c", "ls /proc/$$/fd"}, 5s);
    EXPECT_EQ(listed.out, "0\n1\n2\n");

    // A daemon started beside this process, looked at while it runs.
    ChildHandle daemon(spawn_process({"sleep", "30"}, {.new_session = true}));
    EXPECT_EQ(descriptors_of(daemon.pid()), STANDARD);
    daemon.kill();
}

TEST(ChildDescriptors, SweepMarksInheritableDescriptorsCloseOnExec) {
    LeakyDescriptor leaky;
    ASSERT_EQ(::fcntl(leaky.fd, F_GETFD) & FD_CLOEXEC, 0);
    mark_descriptors_close_on_exec();
    EXPECT_NE(::fcntl(leaky.fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(::fcntl(STDIN_FILENO, F_GETFD) & FD_CLOEXEC, 0) << "standard input stays inherited";
}
