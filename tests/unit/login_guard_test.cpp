// The failure budget of sign-in on a clock the test moves: the growing delay, the lock-out of
// the tunnel, the budget across a restart, racing attempts, and the arithmetic that keeps a
// 4-digit PIN out of reach for more than a day.
#include "login_guard.h"

#include "support/app_home.h"
#include "support/manual_clock.h"
#include "support/timeutil.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace backend;
using namespace std::chrono_literals;

namespace {

class LoginGuardTest : public ::testing::Test {
  protected:
    LoginGuardTest() : clock(support::utc_now()) { detail::set_login_guard_clock(&clock); }

    // `n` wrong PINs, each as soon as the budget takes it.
    void fail(int n, bool via_tunnel = false) {
        for (int i = 0; i < n; ++i) {
            auto admission = admit_login_attempt(via_tunnel);
            if (!admission.admitted) {
                clock.advance(std::chrono::seconds(admission.budget.retry_after_seconds));
                admission = admit_login_attempt(via_tunnel);
            }
            ASSERT_TRUE(admission.admitted);
        }
    }

    testsupport::TempAppHome home;
    testsupport::ManualClock clock;
};

TEST_F(LoginGuardTest, EachWrongPinPastTheFreeOnesDoublesTheWait) {
    struct Case {
        int failures;
        long long local_wait, tunnel_wait;
    } cases[] = {
        {0, 0, 0},   {4, 0, 0},        {5, 5, 5},        {6, 10, 10},      {8, 40, 40},
        {9, 80, 80}, {10, 160, 86400}, {11, 300, 86400}, {20, 300, 86400},
    };
    int done = 0;
    for (const auto& c : cases) {
        fail(c.failures - done);
        done = c.failures;
        EXPECT_EQ(login_budget(false).failures, c.failures);
        EXPECT_EQ(login_budget(false).retry_after_seconds, c.local_wait) << c.failures;
        EXPECT_EQ(login_budget(true).retry_after_seconds, c.tunnel_wait) << c.failures;
        EXPECT_EQ(login_budget(true).locked, c.failures >= LOGIN_LOCKOUT_FAILURES) << c.failures;
        EXPECT_FALSE(login_budget(false).locked) << "this computer is slowed, never locked";
    }
}

TEST_F(LoginGuardTest, RefusedAttemptsAreNotCountedAndTheWaitEndsOnTime) {
    fail(6);
    const auto refused = admit_login_attempt(false);
    EXPECT_FALSE(refused.admitted);
    EXPECT_EQ(refused.budget.retry_after_seconds, 10);
    EXPECT_EQ(refused.budget.failures, 6) << "a refusal adds nothing";
    clock.advance(9s);
    EXPECT_FALSE(admit_login_attempt(false).admitted);
    clock.advance(1s);
    EXPECT_TRUE(admit_login_attempt(false).admitted);
    EXPECT_EQ(login_budget(false).failures, 7);
}

TEST_F(LoginGuardTest, TheLockOutNamesItsEndAndAQuietDayForgetsEverything) {
    const auto started = clock.now();
    fail(10, true);
    const auto last = clock.now();
    const auto b = login_budget(true);
    ASSERT_TRUE(b.tunnel_locked_until);
    EXPECT_EQ(*b.tunnel_locked_until, last + 24h);
    EXPECT_EQ(b.since, started);
    EXPECT_EQ(login_budget(false).tunnel_locked_until, b.tunnel_locked_until)
        << "this computer is told about the lock-out too";

    clock.advance(24h - 1s);
    EXPECT_FALSE(admit_login_attempt(true).admitted);
    EXPECT_EQ(login_budget(true).retry_after_seconds, 1);
    clock.advance(1s);
    EXPECT_EQ(login_budget(true).failures, 0);
    EXPECT_FALSE(login_budget(true).since);
    EXPECT_TRUE(admit_login_attempt(true).admitted);
}

TEST_F(LoginGuardTest, ARightPinTakesItsAttemptBackButRefillsNothing) {
    fail(5);
    clock.advance(5s);
    ASSERT_TRUE(admit_login_attempt(false).admitted);
    login_attempt_was_right();
    EXPECT_EQ(login_budget(false).failures, 5);
    EXPECT_EQ(login_budget(false).retry_after_seconds, 5) << "the wait runs from the attempt";

    clear_login_failures(); // a new PIN
    EXPECT_EQ(login_budget(false).failures, 0);
    EXPECT_TRUE(admit_login_attempt(false).admitted);
}

TEST_F(LoginGuardTest, ARestartKeepsTheBudget) {
    fail(10, true);
    detail::reset_login_guard();
    EXPECT_EQ(login_budget(true).failures, 10);
    EXPECT_TRUE(login_budget(true).locked);
    struct stat st {};
    ASSERT_EQ(::stat((home.path() / "login-failures.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    home.write("login-failures.json", "{not json");
    detail::reset_login_guard();
    EXPECT_EQ(login_budget(true).failures, 0) << "an unreadable file counts nothing";
}

TEST_F(LoginGuardTest, AClockSetBackDoesNotStretchTheWait) {
    fail(11);
    clock.advance(-std::chrono::duration_cast<std::chrono::microseconds>(48h));
    EXPECT_EQ(login_budget(false).retry_after_seconds, 300);
    EXPECT_EQ(login_budget(true).retry_after_seconds, 86400);
}

TEST_F(LoginGuardTest, AttemptsRacingEachOtherGetOneOpeningEach) {
    std::atomic<int> admitted{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 40; ++i)
        threads.emplace_back([&] {
            if (admit_login_attempt(false).admitted) ++admitted;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(admitted.load(), LOGIN_FREE_FAILURES);
}

// However many machines the guesses come from, they share one budget: the guesser here takes
// every opening the moment it comes.
TEST_F(LoginGuardTest, AFourDigitPinOutlastsADayOfGuessing) {
    for (const bool via_tunnel : {true, false}) {
        clear_login_failures();
        const auto start = clock.now();
        int guesses = 0;
        while (clock.now() - start < 24h) {
            const auto admission = admit_login_attempt(via_tunnel);
            if (admission.admitted)
                ++guesses;
            else
                clock.advance(std::chrono::seconds(admission.budget.retry_after_seconds));
        }
        // So the 5,000 guesses a 4-digit PIN takes on average need more than ten days.
        EXPECT_LT(guesses, 5000 / 10) << (via_tunnel ? "tunnel" : "this computer");
        if (via_tunnel) {
            EXPECT_LE(guesses, LOGIN_LOCKOUT_FAILURES + 1);
        }
        clock.advance(48h);
    }
}

TEST(LoginGuardMessages, SayHowLongInWords) {
    struct Case {
        long long seconds;
        bool locked;
        const char* text;
    } cases[] = {
        {40, false, "Too many wrong PINs. Try again in 40 seconds."},
        {1, false, "Too many wrong PINs. Try again in 1 second."},
        {300, false, "Too many wrong PINs. Try again in 5 minutes."},
        {86400, true,
         "Too many wrong PINs. Sign-in through remote access is locked for 24 hours. On the "
         "computer that runs Nimbal Email it stays open."},
        {3601, true,
         "Too many wrong PINs. Sign-in through remote access is locked for 61 minutes. On the "
         "computer that runs Nimbal Email it stays open."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(login_refusal_message({.retry_after_seconds = c.seconds, .locked = c.locked}),
                  c.text);
}

} // namespace
