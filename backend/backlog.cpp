/*
 * Sweeps an account's older mail in a time window page by page: it lists message ids, fetches and
 * classifies the messages, then labels them in Gmail. Progress is committed to a run row after
 * each step, so an interrupted sweep resumes at its saved page without counting a message twice. A
 * background run goes from queue_backlog_run through run_backlog_task to BacklogProcessor::run.
 * The row, the pending mark and the lock file all identify a window by its account and formatted
 * timestamps. Whoever queues a run must also schedule its task, which clears the pending mark.
 */
#include "backlog.h"

#include "accounts.h"
#include "briefing.h"
#include "database.h"
#include "errors.h"
#include "paths.h"
#include "runtime_settings.h"
#include "support/crypto.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/logging.h"
#include "telemetry_init.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

using namespace support;

namespace backend {
namespace {

Logger log_("backend.backlog");

// "2025-03-01 00:00:00": how the window's ends read in messages.
std::string plain_datetime(TimePoint tp) {
    // The first 19 characters end with the seconds, so a fraction after them is cut off.
    return format_db_timestamp(tp).substr(0, 19);
}

// "2025-03-01"
std::string day_text(const std::string& stored) {
    return stored.substr(0, 10);
}

std::string since_error(TimePoint since, TimePoint until) {
    return "since (" + plain_datetime(since) + ") must be before until (" + plain_datetime(until) +
           ")";
}

// The lock file every sweep of one window takes, beside the database so that the command line
// and the server find the same one whatever their working directory.
std::filesystem::path window_lock_path(const std::string& account_name, const std::string& since,
                                       const std::string& until) {
    // An in-memory database has no folder of its own, so its locks go to the data directory.
    const std::string db = get_engine().path();
    std::filesystem::path dir =
        db == ":memory:" || db.empty() ? data_dir() : std::filesystem::path(db).parent_path();
    dir /= "backlog-locks";
    support::create_private_directories(dir);
    // Hashing gives a file name of fixed length, free of characters from the account name. The
    // newlines keep the three parts apart, and the 32 hex digits kept carry 128 bits.
    const std::string digest =
        to_hex(sha256(account_name + '\n' + since + '\n' + until)).substr(0, 32);
    return dir / (digest + ".lock");
}

// Windows this process has queued and whose sweep has not taken them up yet: a "queued" row
// that is neither here nor locked was left by a process that ended before its sweep began.
class PendingWindows {
  public:
    // A window of this database.
    static std::string key(const std::string& account, const std::string& since,
                           const std::string& until) {
        // Starts with the database path, so equal windows of two databases opened in one process
        // don't get mixed up.
        return get_engine().path() + '\n' + account + '\n' + since + '\n' + until;
    }
    void add(const std::string& k) {
        std::lock_guard lock(mutex_);
        // A count rather than a flag: a window added twice stays pending until it has been removed
        // twice.
        ++windows_[k];
    }
    void remove(const std::string& k) {
        std::lock_guard lock(mutex_);
        // Removing a key that isn't there does nothing, so run_backlog_task may also run for a
        // window that was never queued.
        if (auto it = windows_.find(k); it != windows_.end() && --it->second == 0)
            windows_.erase(it);
    }
    bool contains(const std::string& k) const {
        std::lock_guard lock(mutex_);
        return windows_.count(k) > 0;
    }

  private:
    mutable std::mutex mutex_;
    std::map<std::string, int> windows_;
};

PendingWindows& pending_windows() {
    static PendingWindows* windows = new PendingWindows(); // outlives detached sweeps at exit
    return *windows;
}

// Position of the account among the enabled accounts, 0 when it is not one of them.
int enabled_account_index(const std::string& account_name) {
    // Only feeds telemetry, so a failure to load the settings is swallowed and gives 0 instead of
    // stopping a sweep.
    try {
        const auto accounts = get_settings()->enabled_accounts();
        for (size_t i = 0; i < accounts.size(); ++i)
            if (accounts[i].name == account_name) return static_cast<int>(i);
    } catch (const std::exception&) {
    }
    return 0;
}

BacklogResult result_of(const BacklogRun& row) {
    BacklogResult r;
    r.run_id = row.id;
    r.account_name = row.account_name;
    r.state = row.state;
    r.processed_count = row.processed_count;
    r.skipped_count = row.skipped_count;
    r.error_count = row.error_count;
    r.started_at = row.started_at;
    r.finished_at = row.finished_at;
    r.last_processed_msg_id = row.last_processed_msg_id;
    r.error = row.error;
    return r;
}

// What went wrong, for the log: Gmail's answer or the transport.
const char* error_kind(const std::exception& e) {
    if (dynamic_cast<const GmailHttpError*>(&e)) return "GmailHttpError";
    if (dynamic_cast<const http::TransportError*>(&e)) return "TransportError";
    return "error";
}

// The verdicts of the page in progress, journalled before any label is written so that a
// resumed sweep labels each message exactly as the first attempt decided.
using Verdicts = std::map<std::string, Classification>;

std::string verdicts_json(const Verdicts& verdicts) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [id, v] : verdicts)
        out[id] = {{"category", v.category}, {"reason", v.reason}, {"used", v.classifier_used}};
    return out.dump();
}

// The counterpart of verdicts_json. Text that isn't a JSON object gives an empty map, and entries
// without a category are left out. Such messages are simply classified again.
Verdicts parse_verdicts(const std::optional<std::string>& text) {
    Verdicts verdicts;
    if (!text) return verdicts;
    const auto doc = nlohmann::json::parse(*text, nullptr, false);
    if (!doc.is_object()) return verdicts;
    for (const auto& [id, v] : doc.items()) {
        if (!v.is_object()) continue;
        Classification c;
        c.msg_id = id;
        c.category = v.value("category", "");
        c.reason = v.value("reason", "");
        c.classifier_used = v.value("used", "");
        if (!c.category.empty()) verdicts.emplace(id, std::move(c));
    }
    return verdicts;
}

// The ids are stored one per line, and blank lines are passed over.
std::set<std::string> parse_done(const std::optional<std::string>& text) {
    std::set<std::string> done;
    if (!text) return done;
    std::istringstream lines(*text);
    for (std::string id; std::getline(lines, id);)
        if (!id.empty()) done.insert(id);
    return done;
}

// id_to_key translates the labels found on a message, and key_to_id finds the label to apply for a
// verdict.
struct LabelLookups {
    std::map<std::string, std::string> id_to_key, key_to_id;
    std::optional<std::string> briefed_id;
};

LabelLookups label_lookups(const GmailClient& client) {
    const SettingsPtr settings = get_settings();
    const auto label_map = client.list_label_map();
    LabelLookups l;
    for (const auto& label : settings->labels) {
        const auto it = label_map.find(label.name);
        // A configured label that doesn't exist in Gmail is left out of both maps, so it is
        // neither recognised nor applied.
        if (it == label_map.end()) continue;
        l.id_to_key[it->second] = label.key;
        // emplace keeps the first id when two configured labels share a key, whereas id_to_key
        // still recognises both ids.
        l.key_to_id.emplace(label.key, it->second);
    }
    if (const auto it = l.key_to_id.find(SKIP_LABEL_KEY); it != l.key_to_id.end())
        l.briefed_id = it->second;
    return l;
}

} // namespace

namespace detail {

std::string backlog_query(TimePoint since, TimePoint until) {
    // Seconds since the epoch, which Gmail reads as exact instants; a date would be read as
    // midnight Pacific time and shift the window by up to eight hours.
    auto seconds = [](TimePoint tp) {
        return std::to_string(
            std::chrono::duration_cast<std::chrono::seconds>(tp.time_since_epoch()).count());
    };
    // A window from 2025-03-01 to 2025-03-08, both at midnight UTC, gives "after:1740787200
    // before:1741392000 -in:trash -in:spam".
    return "after:" + seconds(since) + " before:" + seconds(until) + " -in:trash -in:spam";
}

// Twelve hours are 0.5 days, which rounds to 0 and is raised to 1. Two and a half days give 2,
// three and a half give 4.
int window_days(TimePoint since, TimePoint until) {
    const double days = std::chrono::duration<double>(until - since).count() / 86400.0;
    return std::max(1,
                    static_cast<int>(std::nearbyint(days))); // the default mode rounds half to even
}

} // namespace detail

// One call of run(): the sweep's state between its steps.
struct BacklogProcessor::Sweep {
    // A reference, so a Sweep must not outlive its processor. run() keeps it as a local variable.
    BacklogProcessor& owner;
    BacklogRun row;
    std::shared_ptr<const GmailClient> client;
    std::shared_ptr<const Classifier> classifier;
    LabelLookups labels;
    // The journal of the page being swept: filled from the row when a sweep resumes.
    Verdicts verdicts;
    // Ids of the current page that are already counted. process_page passes over them, which keeps
    // a resumed page from adding to the totals again.
    std::set<std::string> done;

    // Commits one step; the run row always holds what has been done so far.
    void commit(const BacklogProgress& progress) {
        if (!record_backlog_progress(row.id, progress))
            log_.warning("backlog run #{} is gone; its progress is dropped", row.id);
    }

    // The counters and the finished id travel in one progress record, so the row can't show a
    // message as counted but not done. Messages that were skipped or failed before labelling leave
    // last_processed_msg_id unchanged.
    void count_one(const std::string& msg_id, int processed, int skipped, int errors,
                   bool last_processed) {
        BacklogProgress p;
        p.processed = processed;
        p.skipped = skipped;
        p.errors = errors;
        if (last_processed) p.last_processed_msg_id = msg_id;
        p.done_ids = {msg_id};
        commit(p);
        done.insert(msg_id);
    }

    // Labels and records one message with its verdict; counts it.
    void apply(const ParsedMessage& msg, const Classification& verdict) {
        const AccountConfig& account = owner.account_;
        // The record comes first: a message that carries the briefed label always has one,
        // and one recorded but not yet labelled is simply handled again.
        record_verdict(account.name, msg, verdict);
        // Stays true when the category has no label key or its label doesn't exist in Gmail. Such
        // a message counts as processed although it gets no category label.
        bool accepted = true;
        if (const auto key = CATEGORY_TO_LABEL_KEY.find(verdict.category);
            key != CATEGORY_TO_LABEL_KEY.end())
            if (const auto id = labels.key_to_id.find(key->second); id != labels.key_to_id.end())
                accepted = client->safe_apply_label(msg.msg_id, id->second);
        // Applied even when the category label was refused. Only the category label's outcome
        // decides whether the message counts as processed or as an error.
        if (labels.briefed_id) client->safe_apply_label(msg.msg_id, *labels.briefed_id);
        if (!accepted)
            log_.warning("{}: Gmail refused the {} label on {}", account.name, verdict.category,
                         msg.msg_id);
        count_one(msg.msg_id, accepted ? 1 : 0, 0, accepted ? 0 : 1, true);
    }

    // Works in three passes: fetch every message not yet done, classify the new ones in a single
    // call, then label them one by one. The verdicts are saved between the second and third pass,
    // so an interruption while labelling doesn't lead to a second classification.
    void process_page(const std::vector<MessageRef>& refs) {
        const AccountConfig& account = owner.account_;
        std::vector<ParsedMessage> kept;
        std::vector<EmailToClassify> to_classify;
        for (const auto& ref : refs) {
            if (done.count(ref.id)) continue; // counted before the sweep was interrupted
            ParsedMessage msg;
            try {
                msg = client->parse_message(client->fetch_message(ref.id, "full"));
            } catch (const AccountAuthError&) {
                throw; // the whole sweep cannot go on
            } catch (const std::exception& e) {
                log_.warning("{}: fetching {} failed ({}): {}", account.name, ref.id, error_kind(e),
                             e.what());
                // A message that can't be fetched is marked done as well as counted as an error,
                // so resuming this page doesn't try it again.
                count_one(ref.id, 0, 0, 1, false);
                continue;
            }
            EmailToClassify email{msg.msg_id,  msg.sender_name, msg.sender_email,
                                  msg.subject, msg.snippet,     msg.body_text,
                                  {}};
            // Translates Gmail's label ids to the configured keys. Labels that aren't configured
            // are ignored.
            for (const auto& id : msg.label_ids)
                if (const auto it = labels.id_to_key.find(id); it != labels.id_to_key.end())
                    email.existing_label_keys.insert(it->second);
            // A journalled verdict is this sweep's own unfinished work, even when the briefed
            // label already made it to Gmail.
            const bool journalled = verdicts.count(msg.msg_id) > 0;
            // Mail that already carries the briefed label was handled earlier, so it counts as
            // skipped and isn't classified.
            if (!journalled && email.existing_label_keys.count(SKIP_LABEL_KEY)) {
                count_one(msg.msg_id, 0, 1, 0, false);
                continue;
            }
            // A journalled message needs no new classification but still goes into kept, because
            // its labels may not have been written yet. Moving email leaves msg usable, since
            // email was filled with copies of its fields.
            if (!journalled) to_classify.push_back(std::move(email));
            kept.push_back(std::move(msg));
        }

        if (!to_classify.empty()) {
            for (auto& verdict : classifier->classify(to_classify))
                verdicts.insert_or_assign(verdict.msg_id, std::move(verdict));
            BacklogProgress journal;
            // Serialises the whole map, including verdicts restored from an earlier attempt, not
            // just the new ones.
            journal.page_verdicts = verdicts_json(verdicts);
            commit(journal);
        }

        for (const auto& msg : kept) {
            const auto verdict = verdicts.find(msg.msg_id);
            // The classifier may return fewer verdicts than it was given messages. Each one
            // without a verdict is counted as an error, so it still shows up in the totals.
            if (verdict == verdicts.end()) {
                log_.error("{}: the classifier gave no verdict for {}", account.name, msg.msg_id);
                count_one(msg.msg_id, 0, 0, 1, false);
                continue;
            }
            apply(msg, verdict->second);
        }
    }

    // Closes the page and stores the token of the next in a single record. An interruption before
    // this commit resumes on the same page with its done ids, one after it on the following page.
    // The in-memory journal is emptied because it describes one page only.
    void finish_page(const std::optional<std::string>& next_token) {
        BacklogProgress p;
        p.page_finished = true;
        p.next_page_token = next_token;
        commit(p);
        verdicts.clear();
        done.clear();
    }
};

// A null client or classifier is allowed and means that run() obtains its own. The waiting goes
// through sleep_, a stored function, instead of a direct call.
BacklogProcessor::BacklogProcessor(AccountConfig account, TimePoint since, TimePoint until,
                                   int batch_size, double delay_seconds,
                                   std::shared_ptr<const GmailClient> client,
                                   std::shared_ptr<const Classifier> classifier,
                                   std::optional<int> max_pages)
    : account_(std::move(account)), since_(since), until_(until), batch_size_(batch_size),
      delay_seconds_(delay_seconds), client_(std::move(client)), classifier_(std::move(classifier)),
      max_pages_(max_pages), sleep_([](double seconds) {
          std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      }) {
    // Written as a negated "less than", so an empty window with equal ends is refused too.
    if (!(since_ < until_)) throw ValidationError(since_error(since_, until_));
    if (batch_size_ < 1)
        throw ValidationError("batch_size must be >= 1, got " + std::to_string(batch_size_));
}

BacklogResult BacklogProcessor::run() {
    BacklogRun window;
    window.account_name = account_.name;
    // These strings identify the window. The lock name here and the pending key in
    // queue_backlog_run come from the same formatting, so a change in one place must be made in
    // the others.
    window.since = format_db_timestamp(since_);
    window.until = format_db_timestamp(until_);
    window.batch_size = batch_size_;
    window.delay_seconds = delay_seconds_;

    // Held for the whole sweep: a second sweep of the window, from this process or another
    // (the command line beside the server), is refused before it touches the row.
    auto lock =
        FileLock::try_acquire(window_lock_path(window.account_name, window.since, window.until));
    if (!lock)
        throw BacklogBusyError("Another backlog sweep of " + account_.name + " " +
                               day_text(window.since) + ".." + day_text(window.until) +
                               " is running right now");

    // Client and classifier start out null and are filled inside the try block below. A failure to
    // create them is then recorded on the row as a failed run.
    Sweep sweep{*this, open_backlog_run(window), nullptr, nullptr, {}, {}, {}};
    const long long run_id = sweep.row.id;
    // A saved page token or any done ids show that an earlier attempt left work behind.
    log_.info("{}: backlog run #{} {} over {}..{}", account_.name, run_id,
              sweep.row.next_page_token || sweep.row.page_done ? "resumed" : "started",
              window.since, window.until);
    track_safe_global(
        telemetry::BacklogRunStarted({.account_index = enabled_account_index(account_.name),
                                      .days_back = detail::window_days(since_, until_)}));

    // Closes the row and builds the result from what it holds, so the totals include earlier
    // attempts of a resumed run. If the row has disappeared, the result carries only the id,
    // account, state and error.
    auto finish = [&](const std::string& state, const std::optional<std::string>& error) {
        const auto row = finish_backlog_run(run_id, state, error);
        BacklogResult r = row ? result_of(*row) : BacklogResult{};
        if (!row) {
            r.run_id = run_id;
            r.account_name = account_.name;
            r.state = state;
            r.error = error;
        }
        return r;
    };

    try {
        sweep.client = client_ ? client_ : get_account_manager()->get_client(account_.name);
        sweep.classifier =
            classifier_
                ? classifier_
                : std::shared_ptr<const Classifier>(ClassifierFactory::for_account(account_));
        sweep.labels = label_lookups(*sweep.client);
        // The saved verdicts and done ids must be in place before the first page is processed,
        // because that is the page they belong to.
        sweep.verdicts = parse_verdicts(sweep.row.page_verdicts);
        sweep.done = parse_done(sweep.row.page_done);

        const std::string query = detail::backlog_query(since_, until_);
        std::optional<std::string> token = sweep.row.next_page_token;
        // Counts the pages of this call only, so max_pages does not include those swept before a
        // resume.
        int pages = 0;
        // With batch_size 50 and 120 matching messages, full pages bring 50, 50 and 20. The third
        // has no next token, so the loop ends there after two pauses.
        while (true) {
            auto [refs, next] = sweep.client->list_messages_page(query, batch_size_, token);
            // An empty page has nothing to record, so only the token in memory advances and the
            // row keeps the earlier one.
            if (!refs.empty()) {
                sweep.process_page(refs);
                sweep.finish_page(next);
            }
            ++pages;
            if (!next) break;
            // Checked before the pause, so the last page isn't followed by a needless wait.
            // Stopping here also ends the run as "completed".
            if (max_pages_ && pages >= *max_pages_) break;
            if (delay_seconds_ > 0) sleep_(delay_seconds_);
            token = next;
        }
    } catch (const AccountAuthError& e) {
        log_.warning("{}: backlog run #{} failed: {}", account_.name, run_id, e.what());
        return finish("failed", std::string(e.what()));
    } catch (const std::exception& e) {
        log_.exception("{}: backlog run #{} failed", account_.name, run_id);
        finish("failed", std::string(e.what()));
        throw;
    }

    BacklogResult result = finish("completed", std::nullopt);
    log_.info("{}: backlog run #{} completed: processed={} skipped={} errors={}", account_.name,
              run_id, result.processed_count, result.skipped_count, result.error_count);
    track_safe_global(
        telemetry::BacklogCompleted({.account_index = enabled_account_index(account_.name),
                                     .msg_count = result.processed_count}));
    return result;
}

BacklogResult run_backlog(const AccountConfig& account, TimePoint since, TimePoint until,
                          int batch_size, double delay_seconds, std::optional<int> max_pages) {
    BacklogProcessor processor(account, since, until, batch_size, delay_seconds, nullptr, nullptr,
                               max_pages);
    return processor.run();
}

// A queued window is pending until its task ends, and a running one holds the lock. Checking both
// covers the gap between queueing and the start of the sweep, as well as sweeps run by another
// process.
bool backlog_window_active(const std::string& account_name, const std::string& since,
                           const std::string& until) {
    return pending_windows().contains(PendingWindows::key(account_name, since, until)) ||
           FileLock::held(window_lock_path(account_name, since, until));
}

// Creates the row for a window, or takes over an abandoned one, and marks the window pending. The
// caller must then schedule run_backlog_task, which removes the mark. Without it the window would
// count as active for as long as this process lives, and queueing it again would throw
// BacklogConflictError.
QueuedRun queue_backlog_run(const std::string& account_name, TimePoint since, TimePoint until,
                            int batch_size, double delay_seconds) {
    if (!(since < until)) throw ValidationError(since_error(since, until));
    BacklogRun window;
    window.account_name = account_name;
    window.since = format_db_timestamp(since);
    window.until = format_db_timestamp(until);
    window.batch_size = batch_size;
    window.delay_seconds = delay_seconds;
    const QueuedBacklogRun queued = queue_backlog_run_row(window);
    const std::string key = PendingWindows::key(account_name, window.since, window.until);
    if (queued.inserted) {
        pending_windows().add(key);
        // The last field tells the caller whether an existing row was taken over, so it is false
        // for a row just inserted.
        return {queued.run.id, queued.run.state, false};
    }
    const BacklogRun& found = queued.run;
    // A row that no sweep holds or awaits was left by a process that ended: the job scheduled
    // next takes it up again from its saved page instead of leaving the window stuck.
    if (!backlog_window_active(found.account_name, found.since, found.until)) {
        pending_windows().add(key);
        return {found.id, found.state, true};
    }
    throw BacklogConflictError("A backlog run for " + account_name + " " + day_text(found.since) +
                               ".." + day_text(found.until) + " is already " + found.state +
                               " (run #" + std::to_string(found.id) + ")");
}

void run_backlog_task(const std::string& account_name, TimePoint since, TimePoint until,
                      int batch_size, double delay_seconds, std::optional<int> max_pages) {
    // Removes the pending mark on every way out, including the early return for a missing account.
    // It is declared before the sweep starts and destroyed after it ends, so the window is already
    // unlocked when the mark goes and there is no moment in between at which it looks abandoned.
    struct Unpend {
        std::string key;
        ~Unpend() { pending_windows().remove(key); }
    } unpend{
        PendingWindows::key(account_name, format_db_timestamp(since), format_db_timestamp(until))};
    AccountConfig account;
    try {
        // Looked up again by name, because the account may have been changed or removed between
        // queueing and now.
        account = get_settings()->account(account_name);
    } catch (const std::exception&) {
        log_.warning("backlog task: account {} no longer exists; skipping", account_name);
        return;
    }
    try {
        run_backlog(account, since, until, batch_size, delay_seconds, max_pages);
    } catch (const std::exception&) {
        log_.exception("backlog task for {} failed", account_name);
    }
}

int queue_initial_backlog(const ScheduleTask& schedule,
                          const std::vector<AccountConfig>& accounts) {
    // Taken once before the loop, so all accounts get the same window.
    const TimePoint until = utc_now();
    const TimePoint since = until - std::chrono::hours(24 * INITIAL_BACKLOG_DAYS);
    int dispatched = 0;
    for (const auto& account : accounts) {
        if (!account.enabled) continue;
        try {
            queue_backlog_run(account.name, since, until);
        } catch (const BacklogConflictError&) {
            continue;
        } catch (const std::exception& e) {
            log_.warning("initial backlog for {} not queued: {}", account.name, e.what());
            continue;
        }
        // Copied because the scheduled job may run after this function has returned, when the
        // reference to account is no longer valid.
        const std::string name = account.name;
        schedule([name, since, until] {
            run_backlog_task(name, since, until, DEFAULT_BATCH_SIZE, DEFAULT_DELAY_SECONDS,
                             std::nullopt);
        });
        ++dispatched;
    }
    return dispatched;
}

// Queues the first sweeps once per installation. The flag is tested and set within one settings
// change, before any queueing, so of two simultaneous calls only one goes on and the other returns
// 0.
int queue_initial_backlog_after_setup(const ScheduleTask& schedule) {
    try {
        bool first = false;
        mutate_runtime_settings([&](ordered_json& s) {
            const auto& done = s["initial_backlog_done"];
            // Null, false, 0 and an empty string all count as not done yet.
            if (!done.is_null() && done != false && done != 0 && done != "") return;
            s["initial_backlog_done"] = true;
            first = true;
        });
        if (!first) return 0;
        return queue_initial_backlog(schedule, get_settings()->enabled_accounts());
    } catch (const std::exception& e) {
        log_.warning("initial backlog sweeps not queued: {}", e.what());
        return 0;
    }
}

namespace {

// "YYYY-MM-DD" as its fields; false when malformed or not a calendar date.
bool parse_day(const std::string& text, size_t at, int& y, int& m, int& d) {
    // Makes sure that ten characters are available from position at, which the fixed offsets below
    // depend on.
    if (text.size() < at + 10) return false;
    for (size_t i : {4u, 7u})
        if (text[at + i] != '-') return false;
    for (size_t i = 0; i < 10; ++i)
        if (i != 4 && i != 7 && !std::isdigit(static_cast<unsigned char>(text[at + i])))
            return false;
    // Only digits are left at this point, so stoi can't fail.
    y = std::stoi(text.substr(at, 4));
    m = std::stoi(text.substr(at + 5, 2));
    d = std::stoi(text.substr(at + 8, 2));
    if (m < 1 || m > 12 || d < 1) return false;
    static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // 2024 and 2000 are leap years, 1900 and 2025 are not. So "2024-02-29" is accepted and
    // "2025-02-29" refused.
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return d <= DAYS[m - 1] + (m == 2 && leap ? 1 : 0);
}

} // namespace

std::optional<TimePoint> parse_backlog_date(const std::string& text) {
    int y = 0, m = 0, d = 0;
    // The length must be exactly 10, since parse_day itself would ignore anything after the date.
    if (text.size() != 10 || !parse_day(text, 0, y, m, d)) return std::nullopt;
    return parse_db_timestamp(text + " 00:00:00");
}

// Accepts a plain date or a date with a clock time and an optional offset, and returns the instant
// in UTC. For "2025-03-01T09:30+02:00" the clock is "09:30", padded to "09:30:00", and the rest is
// "+02:00", which gives 07:30:00 UTC. Any other form yields nullopt.
std::optional<TimePoint> parse_backlog_datetime(const std::string& text) {
    if (text.size() == 10) return parse_backlog_date(text);
    int y = 0, m = 0, d = 0;
    // Sixteen characters are the shortest date and time: ten for the date, one separator and five
    // for HH:MM.
    if (text.size() < 16 || !parse_day(text, 0, y, m, d)) return std::nullopt;
    if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') return std::nullopt;
    // The clock part ends where an offset starts.
    size_t end = 11;
    // A sign or a "Z" isn't part of the clock, so the scan stops there and leaves it in rest.
    while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) ||
                                 text[end] == ':' || text[end] == '.'))
        ++end;
    const std::string clock = text.substr(11, end - 11);
    std::string rest = text.substr(end);
    // HH:MM, HH:MM:SS or HH:MM:SS.f (at most six fractional digits).
    if (clock.size() < 5 || clock[2] != ':') return std::nullopt;
    std::string normalized = clock.size() == 5 ? clock + ":00" : clock;
    if (normalized.size() < 8 || normalized[5] != ':') return std::nullopt;
    // Six fractional digits make 8 + 1 + 6 = 15 characters, the longest form allowed. Exactly 9
    // would be a dot with no digit after it.
    if (normalized.size() > 8 &&
        (normalized[8] != '.' || normalized.size() > 15 || normalized.size() == 9))
        return std::nullopt;
    // Positions 2, 5 and 8 hold the separators already checked above. Everything else must be a
    // digit before stoi reads it.
    for (size_t i = 0; i < normalized.size(); ++i)
        if (i != 2 && i != 5 && i != 8 && !std::isdigit(static_cast<unsigned char>(normalized[i])))
            return std::nullopt;
    // Seconds stop at 59, so a leap second written as 60 is refused.
    if (std::stoi(normalized.substr(0, 2)) > 23 || std::stoi(normalized.substr(3, 2)) > 59 ||
        std::stoi(normalized.substr(6, 2)) > 59)
        return std::nullopt;
    auto tp = parse_db_timestamp(text.substr(0, 10) + " " + normalized);
    if (!tp) return std::nullopt;
    // A time without an offset is taken as UTC, the same as one ending in "Z".
    if (rest.empty()) return tp;
    if (rest == "Z" || rest == "z") return tp;
    // ±HH:MM or ±HHMM
    if (rest[0] != '+' && rest[0] != '-') return std::nullopt;
    std::string digits = rest.substr(1);
    // Brings "02:00" to "0200", so that both spellings share the checks below. An offset of hours
    // alone, such as "+02", is refused for its length.
    if (digits.size() == 5 && digits[2] == ':') digits.erase(2, 1);
    if (digits.size() != 4 ||
        !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }))
        return std::nullopt;
    const int hours = std::stoi(digits.substr(0, 2)), minutes = std::stoi(digits.substr(2, 2));
    if (hours > 23 || minutes > 59) return std::nullopt;
    const auto offset = std::chrono::minutes(hours * 60 + minutes);
    // A positive offset is ahead of UTC and has to be subtracted. 09:30 at "-05:00" becomes 14:30
    // UTC.
    return rest[0] == '+' ? *tp - offset : *tp + offset;
}

} // namespace backend
