#include "support/background.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

using support::BackgroundTasks;

// A request's tasks start only after its answer is sent; whoever waits for the background
// work between the two must still see them.
TEST(BackgroundTasks, ADeferredBatchCountsFromTheMomentItIsQueued) {
    std::atomic<int> runs = 0;
    auto start = BackgroundTasks::defer_batch({[&] { ++runs; }, [&] { ++runs; }});
    EXPECT_TRUE(BackgroundTasks::busy()) << "counted before it starts";
    start();
    start(); // a second call does not run the batch again
    BackgroundTasks::wait_idle();
    EXPECT_EQ(runs, 2);
    EXPECT_FALSE(BackgroundTasks::busy());
}

TEST(BackgroundTasks, ABatchNeverStartedStopsCountingWithItsStarter) {
    std::atomic<int> runs = 0;
    {
        auto start = BackgroundTasks::defer_batch({[&] { ++runs; }});
        EXPECT_TRUE(BackgroundTasks::busy());
    }
    EXPECT_FALSE(BackgroundTasks::busy());
    BackgroundTasks::wait_idle();
    EXPECT_EQ(runs, 0);
}

TEST(BackgroundTasks, AFailingTaskDoesNotStopTheRestOfItsBatch) {
    std::atomic<int> runs = 0;
    BackgroundTasks::run_batch({[] { throw std::runtime_error("boom"); }, [&] { ++runs; }});
    BackgroundTasks::wait_idle();
    EXPECT_EQ(runs, 1);
}

} // namespace
