#include "support/subprocess.h"

#include <gtest/gtest.h>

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
