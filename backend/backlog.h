#pragma once
// The backlog sweep: classifies and labels the historical mail of one account over a date
// window, page by page, the way the morning briefing treats new mail. Progress is committed as
// it goes (counters, Gmail's token of the page in progress, and a journal of that page), so a
// sweep that is interrupted, even killed, resumes where it stopped and counts every message
// of the window exactly once.
#include "classifier.h"
#include "config.h"
#include "gmail_client.h"
#include "support/timeutil.h"

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace backend {

inline constexpr int DEFAULT_BATCH_SIZE = 50;
inline constexpr double DEFAULT_DELAY_SECONDS = 2;
// The label key whose presence marks a message as done.
inline constexpr const char* SKIP_LABEL_KEY = "briefed";
inline constexpr int INITIAL_BACKLOG_DAYS = 7;

struct BacklogResult {
    long long run_id = 0;
    std::string account_name, state;
    int processed_count = 0, skipped_count = 0, error_count = 0;
    std::string started_at;
    std::optional<std::string> finished_at, last_processed_msg_id, error;
};

// Another sweep (this process or another one, such as the command line and the server) is
// working on the same window right now.
class BacklogBusyError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A window that already has a queued or running row (the API refuses it with 409).
class BacklogConflictError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class BacklogProcessor {
  public:
    // Throws ValidationError when since is not before until or batch_size is below 1.
    BacklogProcessor(AccountConfig account, support::TimePoint since, support::TimePoint until,
                     int batch_size = DEFAULT_BATCH_SIZE,
                     double delay_seconds = DEFAULT_DELAY_SECONDS,
                     std::shared_ptr<const GmailClient> client = nullptr,
                     std::shared_ptr<const Classifier> classifier = nullptr,
                     std::optional<int> max_pages = std::nullopt);

    // Runs the sweep on the calling thread. Credentials that cannot be used end the run
    // "failed" and come back as its result; any other failure ends it "failed" and is thrown.
    // Throws BacklogBusyError, touching nothing, when another sweep holds the window.
    BacklogResult run();

    // How the sweep waits (between pages, before retrying Gmail); tests pass a recorder.
    void set_sleep(std::function<void(double seconds)> sleep) { sleep_ = std::move(sleep); }

  private:
    struct Sweep;
    AccountConfig account_;
    support::TimePoint since_, until_;
    int batch_size_;
    double delay_seconds_;
    std::shared_ptr<const GmailClient> client_;
    std::shared_ptr<const Classifier> classifier_;
    std::optional<int> max_pages_;
    std::function<void(double)> sleep_;
};

BacklogResult run_backlog(const AccountConfig& account, support::TimePoint since,
                          support::TimePoint until, int batch_size = DEFAULT_BATCH_SIZE,
                          double delay_seconds = DEFAULT_DELAY_SECONDS,
                          std::optional<int> max_pages = std::nullopt);

// Reserves a "queued" row for the window and returns it. Throws ValidationError when since is
// not before until, BacklogConflictError when the window is queued, or running in a sweep that
// is still alive. A "running" row whose sweep died comes back with `resumed`: the background
// job then continues it.
// A run of the API's choosing: a new "queued" row, or a "running" row that no sweep is working
// on any more (its process died), taken up again from its saved page.
struct QueuedRun {
    long long run_id = 0;
    std::string state;
    bool resumed = false;
};
QueuedRun queue_backlog_run(const std::string& account_name, support::TimePoint since,
                            support::TimePoint until, int batch_size = DEFAULT_BATCH_SIZE,
                            double delay_seconds = DEFAULT_DELAY_SECONDS);

// The background job of a queued sweep: looks the account up again and runs the sweep;
// failures are logged only (the run's row records them).
void run_backlog_task(const std::string& account_name, support::TimePoint since,
                      support::TimePoint until, int batch_size, double delay_seconds,
                      std::optional<int> max_pages);

// Schedules work to run after the current response (the request's background tasks).
using ScheduleTask = std::function<void(std::function<void()>)>;

// Queues the 7-day sweep of each given enabled account and schedules it; returns how many
// were scheduled. A window already queued or running is skipped silently, other failures are
// logged; nothing reaches the caller. Account creation calls it for a new enabled account.
int queue_initial_backlog(const ScheduleTask& schedule, const std::vector<AccountConfig>& accounts);

// The sweep trigger of setup completion: once per installation (the runtime setting
// `initial_backlog_done`, set before anything is queued) the initial sweep of every enabled
// account. Returns how many were scheduled (0 when it already happened).
int queue_initial_backlog_after_setup(const ScheduleTask& schedule);

// Date-times of the API and the command line. A date-time without an offset is UTC; one with
// "Z" or ±HH:MM is converted to UTC; a bare date is its UTC midnight. Nothing when malformed.
std::optional<support::TimePoint> parse_backlog_datetime(const std::string& text);
// A YYYY-MM-DD date as its UTC midnight; nothing when malformed.
std::optional<support::TimePoint> parse_backlog_date(const std::string& text);

// Whether a sweep (of this process or another) is working on the run's window right now.
bool backlog_window_active(const std::string& account_name, const std::string& since,
                           const std::string& until);

// Internal pieces of the sweep, exposed for its tests.
namespace detail {
// "after:1740787200 before:1741392000 -in:trash -in:spam": the window's ends in epoch seconds.
std::string backlog_query(support::TimePoint since, support::TimePoint until);
// The window in days, rounded half to even, at least 1.
int window_days(support::TimePoint since, support::TimePoint until);
} // namespace detail

} // namespace backend
