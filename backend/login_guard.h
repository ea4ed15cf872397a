#pragma once
// The failure budget of sign-in, shared by every client however many addresses it uses: after
// a few wrong PINs each further attempt waits twice as long as the one before, and past a limit
// sign-in through the tunnel closes for a day. Sign-in on this computer is never closed, only
// slowed, so the owner always gets in at the machine. A correct PIN does not refill the
// budget (an attacker's eliminated guesses stay eliminated); a new PIN does. Kept in the app
// home, so that a restart hands out no fresh budget.
//
// The arithmetic: a 4-digit PIN has 10,000 values, so a guesser needs 5,000 attempts on
// average. Through the tunnel that is 10 attempts a day (500 days); on this computer at most
// one attempt every 5 minutes once slowed (288 a day, over 17 days).
#include "support/clock.h"

#include <optional>
#include <string>

namespace backend {

inline constexpr int LOGIN_FREE_FAILURES = 5;       // wrong PINs before attempts are slowed
inline constexpr int LOGIN_FIRST_DELAY_SECONDS = 5; // then 5, 10, 20 … seconds between attempts
inline constexpr int LOGIN_MAX_DELAY_SECONDS = 300;
inline constexpr int LOGIN_LOCKOUT_FAILURES = 10; // wrong PINs that close the tunnel's sign-in
// How long the tunnel's sign-in stays closed after the last wrong PIN, and how long without a
// wrong PIN until the count starts afresh.
inline constexpr int LOGIN_LOCKOUT_SECONDS = 86400;

struct LoginBudget {
    int failures = 0;                        // wrong PINs counted since `since`
    std::optional<support::TimePoint> since; // the first of them
    // For the origin asked about: seconds until an attempt is taken again (0: now), and
    // whether the lock-out is what holds it (rather than the growing delay).
    long long retry_after_seconds = 0;
    bool locked = false;
    // Whoever asks: until when sign-in through the tunnel is closed, while it is.
    std::optional<support::TimePoint> tunnel_locked_until;
};

// `via_tunnel`: the attempt reaches us through the tunnel (the lock-out applies to it).
LoginBudget login_budget(bool via_tunnel);

struct LoginAdmission {
    bool admitted = false;
    LoginBudget budget; // when refused: why, and for how long
};

// Asked before the PIN is checked, so that a refused guess costs no key derivation. An admitted
// attempt is counted as a wrong PIN at once, so that attempts racing each other cannot share
// one opening; login_attempt_was_right() takes it back.
LoginAdmission admit_login_attempt(bool via_tunnel);
void login_attempt_was_right();
// A new PIN: guesses at the old one say nothing about it.
void clear_login_failures();

// "Too many wrong PINs. Try again in 40 seconds." and its lock-out counterpart.
std::string login_refusal_message(const LoginBudget& budget);

namespace detail {
// The guard's wall clock (tests move a manual one); null restores the process clock.
void set_login_guard_clock(const support::Clock* clock);
// Forgets what is held in memory, as a restart does; the file stays. Tests only.
void reset_login_guard();
} // namespace detail

} // namespace backend
