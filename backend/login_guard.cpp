#include "login_guard.h"

#include "paths.h"
#include "support/files.h"
#include "support/logging.h"
#include "support/timeutil.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <mutex>

namespace backend {
namespace {

namespace fs = std::filesystem;
using support::TimePoint;
using Seconds = std::chrono::duration<double>;

support::Logger log_("backend.auth");

struct Guard {
    std::mutex mutex;
    std::optional<fs::path> loaded_from; // the file the state below was read from
    int failures = 0;
    double since = 0;        // seconds since the epoch
    double last_failure = 0; // seconds since the epoch
    const support::Clock* clock = nullptr;
};

Guard& guard() {
    static Guard* g = new Guard(); // used from worker threads until the process ends
    return *g;
}

fs::path budget_path() {
    return app_home() / "login-failures.json";
}

double epoch(TimePoint t) {
    return Seconds(t.time_since_epoch()).count();
}

TimePoint at(double epoch_seconds) {
    return TimePoint(std::chrono::duration_cast<std::chrono::microseconds>(Seconds(epoch_seconds)));
}

double now_of(const Guard& g) {
    return epoch((g.clock ? *g.clock : support::process_clock()).now());
}

// Under the lock. Reads the file once per app home (again after a restart).
void load(Guard& g) {
    const fs::path path = budget_path();
    if (g.loaded_from == path) return;
    g.loaded_from = path;
    g.failures = 0;
    g.since = g.last_failure = 0;
    const auto text = support::read_file(path);
    if (!text) return;
    const auto stored = nlohmann::json::parse(*text, nullptr, false);
    if (!stored.is_object()) return;
    const auto number = [&](const char* key) {
        const auto it = stored.find(key);
        return it != stored.end() && it->is_number() ? it->get<double>() : 0.0;
    };
    g.failures = std::max(0, static_cast<int>(number("failures")));
    g.since = number("since");
    g.last_failure = number("last_failure");
}

// Under the lock. A failed write leaves the count in memory, where it still holds until the
// next restart.
void save(const Guard& g) {
    const nlohmann::json stored = {
        {"failures", g.failures}, {"since", g.since}, {"last_failure", g.last_failure}};
    try {
        support::atomic_write_file(budget_path(), stored.dump() + "\n", fs::perms(0600));
    } catch (const std::exception& e) {
        log_.warning("could not save the count of wrong PINs: {}", e.what());
    }
}

// Under the lock: a quiet day forgets the count.
void forget_if_quiet(Guard& g, double now) {
    if (g.failures > 0 && now - std::min(g.last_failure, now) >= LOGIN_LOCKOUT_SECONDS) {
        g.failures = 0;
        g.since = g.last_failure = 0;
    }
}

double delay_after(int failures) {
    if (failures < LOGIN_FREE_FAILURES) return 0;
    const int doublings = failures - LOGIN_FREE_FAILURES;
    if (doublings >= 16) return LOGIN_MAX_DELAY_SECONDS;
    return std::min<double>(LOGIN_FIRST_DELAY_SECONDS * (1 << doublings), LOGIN_MAX_DELAY_SECONDS);
}

// Under the lock, after forget_if_quiet.
LoginBudget budget_of(const Guard& g, double now, bool via_tunnel) {
    LoginBudget b;
    b.failures = g.failures;
    if (g.failures == 0) return b;
    b.since = at(g.since);
    // A clock set back must not stretch a wait beyond its length.
    const double last = std::min(g.last_failure, now);
    double opens = last + delay_after(g.failures);
    if (g.failures >= LOGIN_LOCKOUT_FAILURES) {
        const double lock_ends = last + LOGIN_LOCKOUT_SECONDS;
        b.tunnel_locked_until = at(lock_ends);
        if (via_tunnel) {
            opens = lock_ends;
            b.locked = true;
        }
    }
    b.retry_after_seconds = opens > now ? static_cast<long long>(std::ceil(opens - now)) : 0;
    if (b.retry_after_seconds == 0) b.locked = false;
    return b;
}

std::string duration_text(long long seconds) {
    auto count = [](long long n, const char* unit) {
        return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
    };
    if (seconds < 120) return count(seconds, "second");
    if (seconds < 7200) return count((seconds + 59) / 60, "minute");
    return count((seconds + 3599) / 3600, "hour");
}

} // namespace

LoginBudget login_budget(bool via_tunnel) {
    Guard& g = guard();
    std::lock_guard lock(g.mutex);
    load(g);
    const double now = now_of(g);
    forget_if_quiet(g, now);
    return budget_of(g, now, via_tunnel);
}

LoginAdmission admit_login_attempt(bool via_tunnel) {
    Guard& g = guard();
    std::lock_guard lock(g.mutex);
    load(g);
    const double now = now_of(g);
    forget_if_quiet(g, now);
    LoginBudget b = budget_of(g, now, via_tunnel);
    if (b.retry_after_seconds > 0) return {false, b};
    if (g.failures == 0) g.since = now;
    ++g.failures;
    g.last_failure = now;
    save(g);
    if (g.failures == LOGIN_FREE_FAILURES)
        log_.warning("{} wrong PINs since {}: further sign-in attempts are slowed down", g.failures,
                     support::iso_format_utc(at(g.since)));
    if (g.failures == LOGIN_LOCKOUT_FAILURES)
        log_.warning("{} wrong PINs since {}: sign-in through remote access is closed for a day",
                     g.failures, support::iso_format_utc(at(g.since)));
    return {true, budget_of(g, now, via_tunnel)};
}

void login_attempt_was_right() {
    Guard& g = guard();
    std::lock_guard lock(g.mutex);
    load(g);
    if (g.failures == 0) return;
    if (--g.failures == 0) g.since = g.last_failure = 0;
    save(g);
}

void clear_login_failures() {
    Guard& g = guard();
    std::lock_guard lock(g.mutex);
    load(g);
    if (g.failures == 0) return;
    g.failures = 0;
    g.since = g.last_failure = 0;
    save(g);
}

std::string login_refusal_message(const LoginBudget& budget) {
    const std::string wait = duration_text(budget.retry_after_seconds);
    if (budget.locked)
        return "Too many wrong PINs. Sign-in through remote access is locked for " + wait +
               ". On the computer that runs Nimbal Email it stays open.";
    return "Too many wrong PINs. Try again in " + wait + ".";
}

namespace detail {

void set_login_guard_clock(const support::Clock* clock) {
    Guard& g = guard();
    std::lock_guard lock(g.mutex);
    g.clock = clock;
}

void reset_login_guard() {
    Guard& g = guard();
    std::lock_guard lock(g.mutex);
    g.loaded_from.reset();
}

} // namespace detail

} // namespace backend
