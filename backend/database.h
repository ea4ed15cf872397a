#pragma once
// The application database: eight tables in one SQLite file, created and upgraded at start-up.
// Sessions are units of work over a pooled connection. Reads run as they come; the first
// write opens an IMMEDIATE transaction, so concurrent writers wait on SQLite's lock (busy
// timeout) instead of failing, and commit() ends it.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace backend {

// Each table's record (its columns, in the order the reader reads them), the column list for
// "SELECT <columns> FROM <table>" that matches the reader, and the table's typed operations.
// Every operation runs in a session of its own; product modules keep their rules and leave
// the SQL to this layer.

// ---- email_records: one row per message the product has classified ----

struct EmailRecord {
    long long id = 0;
    std::string account_name;
    std::string gmail_msg_id;
    std::optional<std::string> thread_id, sender_name, sender_email, subject, snippet, received_at,
        classified_label, classifier_used, classifier_reason;
    bool briefed = false;
    std::string seen_at;
    std::optional<std::string> dismissed_at;
};
extern const char* const EMAIL_RECORD_COLUMNS;
EmailRecord read_email_record(SQLite::Statement& row);

// Records a verdict: inserts the message's row (seen now unless `seen_at` is set), or, when
// the account already has a row for the message, updates only its verdict fields
// (classified_label, classifier_used, classifier_reason) and `briefed`; a row once briefed
// stays briefed. `id` is ignored.
void upsert_email_record(const EmailRecord& record);

// The account's messages received at or after `cutoff` (rows without a received time never
// match) that are not archived and not sent from `own_address`; newest first, at most `limit`.
std::vector<EmailRecord> list_inbox_records(const std::string& account_name,
                                            const std::string& cutoff,
                                            const std::string& own_address, int limit);
// Messages per category (empty and missing categories left out) of the account received at or
// after `cutoff`, archived ones included.
std::map<std::string, long long> count_categories_since(const std::string& account_name,
                                                        const std::string& cutoff);

// The same counts per UTC day ("2026-03-01"), for the days that have any.
std::map<std::string, std::map<std::string, long long>>
count_categories_by_day_since(const std::string& account_name, const std::string& cutoff);

// Senders of the account's messages received at or after `cutoff` with at least `min_count`
// messages, most messages first (ties: the address), at most `limit`; the name is the latest
// non-empty display name seen.
struct SenderTally {
    std::string email, name;
    long long count = 0;
};
std::vector<SenderTally> frequent_senders_since(const std::string& account_name,
                                                const std::string& cutoff, long long min_count,
                                                int limit);

std::optional<EmailRecord> find_email_record(const std::string& account_name,
                                             const std::string& gmail_msg_id);
// Sets dismissed_at = now on the message's row; returns the number of rows changed (0 or 1).
int dismiss_email_record(const std::string& account_name, const std::string& gmail_msg_id);
// Sets the message's category and who decided it; returns the number of rows changed.
int set_email_category(const std::string& account_name, const std::string& gmail_msg_id,
                       const std::string& category, const std::string& classifier_used);
// The same for several messages in one statement; returns the number of rows changed.
int set_email_categories(const std::string& account_name,
                         const std::vector<std::string>& gmail_msg_ids, const std::string& category,
                         const std::string& classifier_used);
// (gmail_msg_id, sender_email or nothing) of the account's stored rows among these ids.
std::vector<std::pair<std::string, std::optional<std::string>>>
record_senders(const std::string& account_name, const std::vector<std::string>& gmail_msg_ids);
// The account's messages from exactly this sender address other than `excluded_msg_id`
// (archived ones included): their number, their ids, and one statement setting their category.
long long count_sender_messages(const std::string& account_name, const std::string& sender_email,
                                const std::string& excluded_msg_id);
std::vector<std::string> sender_message_ids(const std::string& account_name,
                                            const std::string& sender_email,
                                            const std::string& excluded_msg_id);
int set_sender_category(const std::string& account_name, const std::string& sender_email,
                        const std::string& excluded_msg_id, const std::string& category,
                        const std::string& classifier_used);

// ---- briefing_runs: one row per briefing run of an account ----

struct BriefingRun {
    long long id = 0;
    std::string account_name;
    std::string started_at;
    std::optional<std::string> finished_at;
    std::string triggered_by = "manual";
    int messages_processed = 0, action_needed = 0, personal = 0, follow_ups = 0;
    std::optional<std::string> error;
    bool digest_sent = false, notification_sent = false;
    std::optional<std::string> summary;
};
extern const char* const BRIEFING_RUN_COLUMNS;
BriefingRun read_briefing_run(SQLite::Statement& row);

// Inserts a run of the account started now, with zero counts and nothing sent; returns its id.
long long insert_briefing_run(const std::string& account_name, const std::string& triggered_by);
// The account's most recently started run (ties: the newest row).
std::optional<BriefingRun> latest_briefing_run(const std::string& account_name);
// The most recently started run of any account, whatever its trigger or outcome, finished or not.
std::optional<BriefingRun> latest_briefing_run();
// Marks the run finished now with the outcome's counts, error, delivery flags and summary (its
// other fields are ignored). A row deleted meanwhile is simply not there to update.
void finish_briefing_run(long long run_id, const BriefingRun& outcome);

// ---- vip_entries: senders the user confirmed or snoozed as VIPs ----

struct VIPEntry {
    long long id = 0;
    std::string account_name, email, status = "confirmed", added_at;
};
extern const char* const VIP_ENTRY_COLUMNS;
VIPEntry read_vip_entry(SQLite::Statement& row);

// The account's entries of every status, in the order they were added.
std::vector<VIPEntry> list_vip_entries(const std::string& account_name);
// Every account's entries, in storage order.
std::vector<VIPEntry> list_all_vip_entries();
// Inserts the entry (added now) or sets the status of the existing one.
void set_vip_status(const std::string& account_name, const std::string& email,
                    const std::string& status);
// Returns the number of rows deleted (0 or 1).
int delete_vip_entry(const std::string& account_name, const std::string& email);
// Confirms every address (inserted or updated) in one transaction.
void confirm_vips(const std::string& account_name, const std::vector<std::string>& emails);

// ---- label_stats: daily counts per label ----

struct LabelStat {
    long long id = 0;
    std::string account_name, label_key, day;
    int count = 0;
};

// ---- auto_draft_rules: senders and categories whose mail gets a drafted reply ----

struct AutoDraftRule {
    long long id = 0;
    std::string account_name, match_kind, match_value;
    bool enabled = true;
    std::string created_at;
};
extern const char* const AUTO_DRAFT_RULE_COLUMNS;
AutoDraftRule read_auto_draft_rule(SQLite::Statement& row);

// Every rule of every account, by account name and then id.
std::vector<AutoDraftRule> list_auto_draft_rules();
std::optional<AutoDraftRule> get_auto_draft_rule(long long rule_id);
// Inserts the rule, or sets `enabled` on the one with the same account, kind and value, in one
// statement; returns the rule as stored.
AutoDraftRule upsert_auto_draft_rule(const std::string& account_name, const std::string& match_kind,
                                     const std::string& match_value, bool enabled);
// Returns the number of rows deleted (0 or 1).
int delete_auto_draft_rule(long long rule_id);

// The account's first enabled rule (lowest id) matching this sender address or this category.
std::optional<AutoDraftRule> find_auto_draft_rule(const std::string& account_name,
                                                  const std::string& sender_email,
                                                  const std::string& category);

// ---- pending_drafts: drafted replies waiting for the user ----

struct PendingDraft {
    long long id = 0;
    std::string account_name, gmail_msg_id;
    std::optional<std::string> thread_id, sender_name, sender_email, original_subject,
        original_snippet, draft_to, draft_subject;
    std::string draft_text;
    std::optional<std::string> in_reply_to, references;
    std::string status = "pending";
    std::optional<long long> rule_id;
    std::string created_at;
    std::optional<std::string> sent_at, discarded_at, sent_msg_id, error;
    // When a send took the draft ("sending"); null otherwise.
    std::optional<std::string> claimed_at;
};
extern const char* const PENDING_DRAFT_COLUMNS;
PendingDraft read_pending_draft(SQLite::Statement& row);

// The account's drafts with one of these statuses, newest created first, at most `limit`.
std::vector<PendingDraft> list_pending_drafts(const std::string& account_name,
                                              const std::vector<std::string>& statuses, int limit);
std::optional<PendingDraft> get_pending_draft(long long draft_id);
// Takes a "pending" draft of the account for sending ("sending", claimed now) in one
// conditional statement: true for exactly one of any number of simultaneous callers.
bool claim_pending_draft(const std::string& account_name, long long draft_id);
// A claimed draft back to "pending", with the error of the failed send (or none).
void release_pending_draft(long long draft_id, const std::optional<std::string>& error);
// A claimed draft sent: "sent" now, with the text that went out and Gmail's id; error cleared.
void mark_pending_draft_sent(long long draft_id, const std::string& body_text,
                             const std::string& sent_msg_id);
// "discarded" now, when its status is one of `from`; false otherwise.
bool discard_pending_draft(const std::string& account_name, long long draft_id,
                           const std::vector<std::string>& from);

// Whether the account has a draft (of any status) for the message.
bool pending_draft_exists(const std::string& account_name, const std::string& gmail_msg_id);
// Inserts the draft as given, created now unless `created_at` is set; returns its id (`id` is
// ignored). Throws SQLite::Exception when it cannot be stored, for instance because the
// account already has a draft for the message.
long long insert_pending_draft(const PendingDraft& draft);

// ---- sender_rules: the user's per-sender categories ----

struct SenderRule {
    long long id = 0;
    std::string account_name, sender_email, category_key, source = "manual", created_at, updated_at;
};
extern const char* const SENDER_RULE_COLUMNS;
SenderRule read_sender_rule(SQLite::Statement& row);

// The account's rules for these sender addresses (stored in lower case), in any order. One
// statement whatever the number of addresses.
std::vector<SenderRule> find_sender_rules(const std::string& account_name,
                                          const std::set<std::string>& sender_emails);
// Inserts the rule or overwrites the category and source of the existing one (created_at kept,
// updated_at now), in one statement.
void upsert_sender_rule(const std::string& account_name, const std::string& sender_email,
                        const std::string& category_key, const std::string& source = "manual");

// ---- backlog_runs: sweeps over older mail ----

struct BacklogRun {
    long long id = 0;
    std::string account_name, since, until;
    int batch_size = 50;
    double delay_seconds = 2.0;
    std::string state = "queued", started_at;
    std::optional<std::string> finished_at;
    int processed_count = 0, skipped_count = 0, error_count = 0;
    std::optional<std::string> last_processed_msg_id, next_page_token, error;
    // The page being swept: its verdicts (JSON, written before any label) and the ids already
    // counted (one per line), so that a resumed sweep neither classifies nor counts twice.
    std::optional<std::string> page_verdicts, page_done;
};
extern const char* const BACKLOG_RUN_COLUMNS;
BacklogRun read_backlog_run(SQLite::Statement& row);

// Opens a sweep of the run's window in one transaction: the newest "queued" or "running" row
// of exactly this account and window becomes "running" and is returned as stored (counters,
// page token and journal kept); without one a "running" row started now is inserted.
BacklogRun open_backlog_run(const BacklogRun& window);
// Reserves a "queued" row started now for the window, unless a "queued" or "running" row of
// it exists: then nothing is inserted and that row comes back with `inserted` false.
struct QueuedBacklogRun {
    bool inserted = false;
    BacklogRun run;
};
QueuedBacklogRun queue_backlog_run_row(const BacklogRun& window);
std::optional<BacklogRun> get_backlog_run(long long run_id);
// Newest started first (ties: newest id), at most `limit`, optionally of one account.
std::vector<BacklogRun> list_backlog_runs(const std::optional<std::string>& account_name,
                                          int limit);

// What one step of a sweep adds to its run, committed at once.
struct BacklogProgress {
    int processed = 0, skipped = 0, errors = 0;
    std::optional<std::string> last_processed_msg_id;
    std::vector<std::string> done_ids;          // appended to page_done
    std::optional<std::string> page_verdicts;   // replaces the page's verdicts
    bool page_finished = false;                 // stores next_page_token, clears the journal
    std::optional<std::string> next_page_token; // with page_finished
};
// False when the run is gone (the deltas are dropped).
bool record_backlog_progress(long long run_id, const BacklogProgress& progress);
// Sets the final state, finished_at = now and (when given) the error. Returns the row as it is
// then, nothing when it is gone.
std::optional<BacklogRun> finish_backlog_run(long long run_id, const std::string& state,
                                             const std::optional<std::string>& error);

class Engine;

class Session {
  public:
    explicit Session(Engine& engine);
    ~Session(); // rolls back an open transaction and returns the connection
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // A prepared statement for reading.
    SQLite::Statement query(const std::string& sql);
    // A prepared statement for writing; opens the write transaction first.
    SQLite::Statement write(const std::string& sql);
    // Runs a write without results; returns the number of changed rows.
    int execute(const std::string& sql);
    long long last_insert_id();

    void begin_write();
    void commit();
    void rollback();
    bool in_transaction() const { return in_tx_; }
    SQLite::Database& connection() { return *conn_; }

  private:
    Engine& engine_;
    std::unique_ptr<SQLite::Database> conn_;
    bool in_tx_ = false;
};

// The shared connection pool of one database file.
class Engine {
  public:
    explicit Engine(const std::string& database_url);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    const std::string& path() const { return path_; }
    std::unique_ptr<SQLite::Database> acquire();
    void release(std::unique_ptr<SQLite::Database> conn);

  private:
    std::unique_ptr<SQLite::Database> open();
    std::string path_;
    int flags_;
    std::unique_ptr<SQLite::Database> memory_keeper_;
    struct Pool;
    std::unique_ptr<Pool> pool_;
};

// Created on first use from the configured database URL and kept for the process.
Engine& get_engine();
void reset_engine_for_testing();

// Creates missing tables (with their indexes and constraints) and adds missing columns.
void init_db();
void init_db(Engine& engine);

// Opens a session, runs `block`, commits when it returns, rolls back and rethrows when it
// throws; the session is closed in every case.
void session_scope(const std::function<void(Session&)>& block);

// How many write transactions this process has committed: what was read from the database
// is still current (for this process's own writes) while the count stands.
uint64_t committed_write_count();

// SQLite file path of a "sqlite:///…" URL (":memory:" for an in-memory database).
std::string sqlite_path_from_url(const std::string& url);

// Column helpers for the readers.
std::string column_text(SQLite::Statement& row, int index);
int column_int(SQLite::Statement& row, int index);
bool column_bool(SQLite::Statement& row, int index);
std::optional<std::string> opt_text(SQLite::Statement& row, int index);
void bind_opt(SQLite::Statement& stmt, int index, const std::optional<std::string>& value);

} // namespace backend
