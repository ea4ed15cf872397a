#include "login_guard.h"

#include "paths.h"
#include "support/files.h"
#include "support/logging.h"
#include "support/timeutil.h"

#include <nlohmann/json.hpp>

#include <mutex>

namespace backend {
namespace {

namespace fs = std::filesystem;
using support::TimePoint;
constexpr std::chrono::seconds LOCKOUT(LOGIN_LOCKOUT_SECONDS);

support::Logger log_("backend.auth");

struct Guard {
    std::mutex mutex;
    std::optional<fs::path> loaded_from; // the file the state below was read from
    int failures = 0;
    TimePoint since{};        // the first wrong PIN counted
    TimePoint last_failure{}; // the latest
    const support::Clock* clock = nullptr;
};

Guard& guard() {
    static Guard* g = new Guard(); // used from worker threads until the process ends
    return *g;
}

fs::path budget_path() {
    return app_home() / "login-failures.json";
}

TimePoint now_of(const Guard& g) {
    return (g.clock ? *g.clock : support::process_clock()).now();
}

void forget(Guard& g) {
    g.failures = 0;
    g.since = g.last_failure = TimePoint{};
}

// Under the lock. Reads the file once per app home (again after a restart).
void load(Guard& g) {
    const fs::path path = budget_path();
    if (g.loaded_from == path) return;
    g.loaded_from = path;
    forget(g);
    const auto text = support::read_file(path);
    if (!text) return;
    const auto stored = nlohmann::json::parse(*text, nullptr, false);
    if (!stored.is_object()) return;
    const auto time_of = [&](const char* key) {
        const auto it = stored.find(key);
        return it != stored.end() && it->is_string()
                   ? support::parse_db_timestamp(it->get<std::string>())
                   : std::nullopt;
    };
    const auto failures = stored.find("failures");
    const auto since = time_of("since");
    const auto last = time_of("last_failure");
    if (failures == stored.end() || !failures->is_number_integer() || !since || !last) return;
    g.failures = std::max(0, failures->get<int>());
    g.since = *since;
    g.last_failure = *last;
}

// Under the lock. A failed write leaves the count in memory, where it still holds until the
// next restart.
void save(const Guard& g) {
    const nlohmann::json stored = {{"failures", g.failures},
                                   {"since", support::format_db_timestamp(g.since)},
                                   {"last_failure", support::format_db_timestamp(g.last_failure)}};
    try {
        support::atomic_write_file(budget_path(), stored.dump() + "\n", fs::perms(0600));
    } catch (const std::exception& e) {
        log_.warning("could not save the count of wrong PINs: {}", e.what());
    }
}

// Under the lock: a quiet day forgets the count.
void forget_if_quiet(Guard& g, TimePoint now) {
    if (g.failures > 0 && now - std::min(g.last_failure, now) >= LOCKOUT) forget(g);
}

std::chrono::seconds delay_after(int failures) {
    if (failures < LOGIN_FREE_FAILURES) return std::chrono::seconds(0);
    const int doublings = std::min(failures - LOGIN_FREE_FAILURES, 16);
    return std::chrono::seconds(std::min<long long>(LOGIN_FIRST_DELAY_SECONDS * (1LL << doublings),
                                                    LOGIN_MAX_DELAY_SECONDS));
}

// Under the lock, after forget_if_quiet.
LoginBudget budget_of(const Guard& g, TimePoint now, bool via_tunnel) {
    LoginBudget b;
    b.failures = g.failures;
    if (g.failures == 0) return b;
    b.since = g.since;
    // A clock set back must not stretch a wait beyond its length.
    const TimePoint last = std::min(g.last_failure, now);
    TimePoint opens = last + delay_after(g.failures);
    if (g.failures >= LOGIN_LOCKOUT_FAILURES) {
        b.tunnel_locked_until = last + LOCKOUT;
        if (via_tunnel) {
            opens = last + LOCKOUT;
            b.locked = true;
        }
    }
    if (opens > now) {
        // Whole seconds, rounded up: a wait is never said shorter than it is.
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(opens - now);
        b.retry_after_seconds = (left.count() + 999999) / 1000000;
    } else {
        b.locked = false;
    }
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
    const TimePoint now = now_of(g);
    forget_if_quiet(g, now);
    return budget_of(g, now, via_tunnel);
}

LoginAdmission admit_login_attempt(bool via_tunnel) {
    Guard& g = guard();
    std::lock_guard lock(g.mutex);
    load(g);
    const TimePoint now = now_of(g);
    forget_if_quiet(g, now);
    LoginBudget b = budget_of(g, now, via_tunnel);
    if (b.retry_after_seconds > 0) return {false, b};
    if (g.failures == 0) g.since = now;
    ++g.failures;
    g.last_failure = now;
    save(g);
    if (g.failures == LOGIN_FREE_FAILURES)
        log_.warning("{} wrong PINs since {}: further sign-in attempts are slowed down", g.failures,
                     support::iso_format_utc(g.since));
    if (g.failures == LOGIN_LOCKOUT_FAILURES)
        log_.warning("{} wrong PINs since {}: sign-in through remote access is closed for a day",
                     g.failures, support::iso_format_utc(g.since));
    return {true, budget_of(g, now, via_tunnel)};
}

void login_attempt_was_right() {
    Guard& g = guard();
    std::lock_guard lock(g.mutex);
    load(g);
    if (g.failures == 0) return;
    if (--g.failures == 0) forget(g);
    save(g);
}

void clear_login_failures() {
    Guard& g = guard();
    std::lock_guard lock(g.mutex);
    load(g);
    if (g.failures == 0) return;
    forget(g);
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
