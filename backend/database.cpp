#include "database.h"

#include "config.h"
#include "support/files.h"
#include "support/logging.h"

#include <sqlite3.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <system_error>

using namespace support;

namespace backend {
namespace {

Logger log_("backend.database");

constexpr int BUSY_TIMEOUT_MS = 30000;
constexpr size_t MAX_IDLE_CONNECTIONS = 8;

struct TableDef {
    const char* name;
    const char* create;
    std::vector<const char*> indexes;
};

// The on-disk contract: table, column, constraint and index names as existing files use them.
const std::vector<TableDef>& tables() {
    static const std::vector<TableDef> defs = {
        {"email_records",
         "CREATE TABLE email_records (\n"
         "\tid INTEGER NOT NULL, \n"
         "\taccount_name VARCHAR(64) NOT NULL, \n"
         "\tgmail_msg_id VARCHAR(64) NOT NULL, \n"
         "\tthread_id VARCHAR(64), \n"
         "\tsender_name VARCHAR(255), \n"
         "\tsender_email VARCHAR(255), \n"
         "\tsubject TEXT, \n"
         "\tsnippet TEXT, \n"
         "\treceived_at DATETIME, \n"
         "\tclassified_label VARCHAR(64), \n"
         "\tclassifier_used VARCHAR(32), \n"
         "\tclassifier_reason TEXT, \n"
         "\tbriefed BOOLEAN NOT NULL, \n"
         "\tseen_at DATETIME NOT NULL, \n"
         "\tdismissed_at DATETIME, \n"
         "\tPRIMARY KEY (id), \n"
         "\tCONSTRAINT uq_account_msg UNIQUE (account_name, gmail_msg_id)\n"
         ")",
         {"account_name", "gmail_msg_id", "thread_id", "sender_email", "received_at",
          "classified_label", "dismissed_at"}},
        {"briefing_runs",
         "CREATE TABLE briefing_runs (\n"
         "\tid INTEGER NOT NULL, \n"
         "\taccount_name VARCHAR(64) NOT NULL, \n"
         "\tstarted_at DATETIME NOT NULL, \n"
         "\tfinished_at DATETIME, \n"
         "\ttriggered_by VARCHAR(32) NOT NULL, \n"
         "\tmessages_processed INTEGER NOT NULL, \n"
         "\taction_needed INTEGER NOT NULL, \n"
         "\tpersonal INTEGER NOT NULL, \n"
         "\tfollow_ups INTEGER NOT NULL, \n"
         "\terror TEXT, \n"
         "\tdigest_sent BOOLEAN NOT NULL, \n"
         "\tnotification_sent BOOLEAN NOT NULL, \n"
         "\tsummary TEXT, \n"
         "\tPRIMARY KEY (id)\n"
         ")",
         {"account_name"}},
        {"vip_entries",
         "CREATE TABLE vip_entries (\n"
         "\tid INTEGER NOT NULL, \n"
         "\taccount_name VARCHAR(64) NOT NULL, \n"
         "\temail VARCHAR(255) NOT NULL, \n"
         "\tstatus VARCHAR(16) NOT NULL, \n"
         "\tadded_at DATETIME NOT NULL, \n"
         "\tPRIMARY KEY (id), \n"
         "\tCONSTRAINT uq_account_vip UNIQUE (account_name, email)\n"
         ")",
         {"account_name", "email"}},
        {"label_stats",
         "CREATE TABLE label_stats (\n"
         "\tid INTEGER NOT NULL, \n"
         "\taccount_name VARCHAR(64) NOT NULL, \n"
         "\tlabel_key VARCHAR(64) NOT NULL, \n"
         "\tday VARCHAR(10) NOT NULL, \n"
         "\tcount INTEGER NOT NULL, \n"
         "\tPRIMARY KEY (id), \n"
         "\tCONSTRAINT uq_account_label_day UNIQUE (account_name, label_key, day)\n"
         ")",
         {"account_name", "label_key", "day"}},
        {"auto_draft_rules",
         "CREATE TABLE auto_draft_rules (\n"
         "\tid INTEGER NOT NULL, \n"
         "\taccount_name VARCHAR(64) NOT NULL, \n"
         "\tmatch_kind VARCHAR(32) NOT NULL, \n"
         "\tmatch_value VARCHAR(255) NOT NULL, \n"
         "\tenabled BOOLEAN NOT NULL, \n"
         "\tcreated_at DATETIME NOT NULL, \n"
         "\tPRIMARY KEY (id), \n"
         "\tCONSTRAINT uq_auto_draft_rule UNIQUE (account_name, match_kind, match_value)\n"
         ")",
         {"account_name"}},
        {"pending_drafts",
         "CREATE TABLE pending_drafts (\n"
         "\tid INTEGER NOT NULL, \n"
         "\taccount_name VARCHAR(64) NOT NULL, \n"
         "\tgmail_msg_id VARCHAR(64) NOT NULL, \n"
         "\tthread_id VARCHAR(64), \n"
         "\tsender_name VARCHAR(255), \n"
         "\tsender_email VARCHAR(255), \n"
         "\toriginal_subject TEXT, \n"
         "\toriginal_snippet TEXT, \n"
         "\tdraft_to VARCHAR(255), \n"
         "\tdraft_subject TEXT, \n"
         "\tdraft_text TEXT NOT NULL, \n"
         "\tin_reply_to TEXT, \n"
         "\t\"references\" TEXT, \n"
         "\tstatus VARCHAR(16) NOT NULL, \n"
         "\trule_id INTEGER, \n"
         "\tcreated_at DATETIME NOT NULL, \n"
         "\tsent_at DATETIME, \n"
         "\tdiscarded_at DATETIME, \n"
         "\tsent_msg_id VARCHAR(64), \n"
         "\terror TEXT, \n"
         "\tclaimed_at DATETIME, \n"
         "\tPRIMARY KEY (id), \n"
         "\tCONSTRAINT uq_pending_draft_msg UNIQUE (account_name, gmail_msg_id)\n"
         ")",
         {"account_name", "gmail_msg_id", "status"}},
        {"sender_rules",
         "CREATE TABLE sender_rules (\n"
         "\tid INTEGER NOT NULL, \n"
         "\taccount_name VARCHAR(64) NOT NULL, \n"
         "\tsender_email VARCHAR(255) NOT NULL, \n"
         "\tcategory_key VARCHAR(64) NOT NULL, \n"
         "\tsource VARCHAR(32) NOT NULL, \n"
         "\tcreated_at DATETIME NOT NULL, \n"
         "\tupdated_at DATETIME NOT NULL, \n"
         "\tPRIMARY KEY (id), \n"
         "\tCONSTRAINT uq_account_sender_rule UNIQUE (account_name, sender_email)\n"
         ")",
         {"account_name", "sender_email"}},
        {"backlog_runs",
         "CREATE TABLE backlog_runs (\n"
         "\tid INTEGER NOT NULL, \n"
         "\taccount_name VARCHAR(64) NOT NULL, \n"
         "\tsince DATETIME NOT NULL, \n"
         "\tuntil DATETIME NOT NULL, \n"
         "\tbatch_size INTEGER NOT NULL, \n"
         "\tdelay_seconds FLOAT NOT NULL, \n"
         "\tstate VARCHAR(16) NOT NULL, \n"
         "\tstarted_at DATETIME NOT NULL, \n"
         "\tfinished_at DATETIME, \n"
         "\tprocessed_count INTEGER NOT NULL, \n"
         "\tskipped_count INTEGER NOT NULL, \n"
         "\terror_count INTEGER NOT NULL, \n"
         "\tlast_processed_msg_id VARCHAR(64), \n"
         "\tnext_page_token TEXT, \n"
         "\terror TEXT, \n"
         "\tpage_verdicts TEXT, \n"
         "\tpage_done TEXT, \n"
         "\tPRIMARY KEY (id)\n"
         ")",
         {"account_name", "state"}},
    };
    return defs;
}

// Indexes beyond the one-column ones above, for the queries the dashboard and the sweep run
// most: the inbox and the label counts (newest mail of one account, with its category in the
// index so that counting never reads the table), one sender's mail (the re-label after a
// sort), the latest briefing, the runs of one sweep window and the newest runs. Databases created
// before them get them at the next start.
struct ExtraIndex {
    const char* name;
    const char* table;
    const char* columns;
    const char* where = nullptr; // a partial index
};
const std::vector<ExtraIndex>& extra_indexes() {
    static const std::vector<ExtraIndex> defs = {
        {"ix_email_records_account_received", "email_records",
         "account_name, received_at, classified_label"},
        {"ix_email_records_account_sender", "email_records", "account_name, sender_email"},
        // The inbox lists mail not archived: a week of mostly archived mail costs no reads.
        {"ix_email_records_account_unarchived", "email_records", "account_name, received_at",
         "dismissed_at IS NULL"},
        {"ix_briefing_runs_account_started", "briefing_runs", "account_name, started_at"},
        {"ix_backlog_runs_window", "backlog_runs", "account_name, since, until"},
        {"ix_backlog_runs_started_at", "backlog_runs", "started_at"},
    };
    return defs;
}

// Columns added after a table's first release, added to files made before them: the sweep's
// journal of the page in progress, and when a pending draft was claimed for sending.
struct ColumnUpgrade {
    const char* table;
    const char* column;
    const char* type;
};
const std::vector<ColumnUpgrade>& column_upgrades() {
    static const std::vector<ColumnUpgrade> cols = {
        {"backlog_runs", "page_verdicts", "TEXT"},
        {"backlog_runs", "page_done", "TEXT"},
        {"pending_drafts", "claimed_at", "DATETIME"},
    };
    return cols;
}

bool index_exists(SQLite::Database& db, const std::string& name) {
    SQLite::Statement q(db, "SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?");
    q.bind(1, name);
    return q.executeStep();
}

bool table_exists(SQLite::Database& db, const std::string& name) {
    SQLite::Statement q(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
    q.bind(1, name);
    return q.executeStep();
}

std::vector<std::string> column_names(SQLite::Database& db, const std::string& table) {
    // PRAGMA arguments cannot be bound; the table names come from the fixed list above.
    SQLite::Statement q(db, "PRAGMA table_info(" + table + ")");
    std::vector<std::string> names;
    while (q.executeStep())
        names.push_back(q.getColumn(1).getString());
    return names;
}

bool has(const std::vector<std::string>& v, const std::string& s) {
    for (const auto& x : v)
        if (x == s) return true;
    return false;
}

std::mutex g_engine_mutex;
std::unique_ptr<Engine> g_engine;

std::atomic<int> g_memory_counter{0};

} // namespace

std::optional<std::string> opt_text(SQLite::Statement& row, int index) {
    auto col = row.getColumn(index);
    if (col.isNull()) return std::nullopt;
    return col.getString();
}

void bind_opt(SQLite::Statement& stmt, int index, const std::optional<std::string>& value) {
    if (value)
        stmt.bind(index, *value);
    else
        stmt.bind(index);
}

std::string column_text(SQLite::Statement& row, int index) {
    return row.getColumn(index).getString();
}

int column_int(SQLite::Statement& row, int index) {
    return row.getColumn(index).getInt();
}

bool column_bool(SQLite::Statement& row, int index) {
    return row.getColumn(index).getInt64() != 0;
}

// ---- URL ----

std::string sqlite_path_from_url(const std::string& url) {
    const std::string prefix = "sqlite://";
    if (url.rfind("sqlite", 0) != 0)
        throw std::runtime_error("Unsupported DATABASE_URL (only sqlite is supported): " + url);
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string::npos) throw std::runtime_error("Malformed DATABASE_URL: " + url);
    std::string rest = url.substr(scheme_end + 3); // "/path", "//abs/path" or ""
    if (auto q = rest.find('?'); q != std::string::npos) rest.resize(q);
    if (rest.empty() || rest == "/" || rest == "/:memory:") return ":memory:";
    if (rest[0] != '/') throw std::runtime_error("Malformed DATABASE_URL: " + url);
    return rest.substr(1); // "sqlite:///rel.db" -> "rel.db"; "sqlite:////abs.db" -> "/abs.db"
}

// ---- Engine ----

struct Engine::Pool {
    std::mutex mutex;
    std::vector<std::unique_ptr<SQLite::Database>> idle;
};

Engine::Engine(const std::string& database_url)
    : flags_(SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLITE_OPEN_NOMUTEX),
      pool_(std::make_unique<Pool>()) {
    path_ = sqlite_path_from_url(database_url);
    if (path_ == ":memory:") {
        // Every connection must see the same in-memory database; a keeper holds it alive.
        path_ = "file:nimbal-memory-" + std::to_string(g_memory_counter++) +
                "?mode=memory&cache=shared";
        flags_ |= SQLITE_OPEN_URI;
        memory_keeper_ = open();
        return;
    }
    // Subjects, senders, snippets and drafts: the file is made private before SQLite creates
    // it, and SQLite gives its -wal and -shm files the same mode.
    try {
        support::create_private_file(path_);
    } catch (const std::system_error&) {
        // a folder that is missing or not writable: SQLite's open says so
    }
}

Engine::~Engine() = default;

std::unique_ptr<SQLite::Database> Engine::open() {
    auto db = std::make_unique<SQLite::Database>(path_, flags_, BUSY_TIMEOUT_MS);
    if (!(flags_ & SQLITE_OPEN_URI)) db->exec("PRAGMA journal_mode=WAL");
    // In WAL mode NORMAL never corrupts the file; at worst a power cut undoes the last commits.
    db->exec("PRAGMA synchronous=NORMAL");
    db->exec("PRAGMA foreign_keys=OFF");
    return db;
}

std::unique_ptr<SQLite::Database> Engine::acquire() {
    {
        std::lock_guard lock(pool_->mutex);
        if (!pool_->idle.empty()) {
            auto conn = std::move(pool_->idle.back());
            pool_->idle.pop_back();
            return conn;
        }
    }
    return open();
}

void Engine::release(std::unique_ptr<SQLite::Database> conn) {
    if (!conn) return;
    std::lock_guard lock(pool_->mutex);
    if (pool_->idle.size() < MAX_IDLE_CONNECTIONS) pool_->idle.push_back(std::move(conn));
}

Engine& get_engine() {
    std::lock_guard lock(g_engine_mutex);
    if (!g_engine) g_engine = std::make_unique<Engine>(get_settings()->database_url);
    return *g_engine;
}

void reset_engine_for_testing() {
    std::lock_guard lock(g_engine_mutex);
    g_engine.reset();
}

// ---- Session ----

Session::Session(Engine& engine) : engine_(engine), conn_(engine.acquire()) {}

Session::~Session() {
    if (in_tx_) {
        try {
            conn_->exec("ROLLBACK");
        } catch (const std::exception& e) {
            log_.warning("rollback on session close failed: {}", e.what());
            conn_.reset(); // a connection in an unknown state is not pooled
        }
    }
    engine_.release(std::move(conn_));
}

SQLite::Statement Session::query(const std::string& sql) {
    return SQLite::Statement(*conn_, sql);
}

SQLite::Statement Session::write(const std::string& sql) {
    begin_write();
    return SQLite::Statement(*conn_, sql);
}

int Session::execute(const std::string& sql) {
    begin_write();
    return conn_->exec(sql);
}

long long Session::last_insert_id() {
    return conn_->getLastInsertRowid();
}

void Session::begin_write() {
    if (in_tx_) return;
    conn_->exec("BEGIN IMMEDIATE");
    in_tx_ = true;
}

namespace {
std::atomic<uint64_t> committed_writes{0};
}

uint64_t committed_write_count() {
    return committed_writes.load(std::memory_order_acquire);
}

void Session::commit() {
    if (!in_tx_) return;
    conn_->exec("COMMIT");
    in_tx_ = false;
    committed_writes.fetch_add(1, std::memory_order_acq_rel);
}

void Session::rollback() {
    if (!in_tx_) return;
    in_tx_ = false;
    conn_->exec("ROLLBACK");
}

void session_scope(const std::function<void(Session&)>& block) {
    Session s(get_engine());
    try {
        block(s);
    } catch (...) {
        try {
            s.rollback();
        } catch (...) {
        }
        throw;
    }
    s.commit();
}

// ---- Schema ----

void init_db() {
    init_db(get_engine());
}

void init_db(Engine& engine) {
    Session s(engine);
    auto& db = s.connection();
    // Each step reads first and writes only when something is missing, so the start of an
    // up-to-date install costs no write (and no sync) at all.
    std::vector<const TableDef*> missing;
    for (const auto& t : tables())
        if (!table_exists(db, t.name)) missing.push_back(&t);
    if (!missing.empty()) {
        s.begin_write();
        for (const TableDef* t : missing) {
            if (table_exists(db, t->name)) continue; // another process created it meanwhile
            db.exec(t->create);
            for (const char* col : t->indexes)
                db.exec(std::string("CREATE INDEX ix_") + t->name + "_" + col + " ON " + t->name +
                        " (" + col + ")");
        }
        s.commit();
    }

    const auto runs = column_names(db, "briefing_runs");
    if (!has(runs, "digest_sent") || !has(runs, "notification_sent") || !has(runs, "summary")) {
        s.begin_write();
        const auto current = column_names(db, "briefing_runs");
        for (const char* col : {"digest_sent", "notification_sent"})
            if (!has(current, col))
                db.exec(std::string("ALTER TABLE briefing_runs ADD COLUMN ") + col +
                        " BOOLEAN NOT NULL DEFAULT 0");
        if (!has(current, "summary")) db.exec("ALTER TABLE briefing_runs ADD COLUMN summary TEXT");
        s.commit();
    }

    if (!has(column_names(db, "email_records"), "dismissed_at")) {
        s.begin_write();
        if (!has(column_names(db, "email_records"), "dismissed_at"))
            db.exec("ALTER TABLE email_records ADD COLUMN dismissed_at DATETIME");
        s.commit();
    }

    const auto missing_columns = [&db] {
        std::vector<const ColumnUpgrade*> missing;
        for (const auto& col : column_upgrades())
            if (!has(column_names(db, col.table), col.column)) missing.push_back(&col);
        return missing;
    };
    if (!missing_columns().empty()) {
        s.begin_write();
        for (const ColumnUpgrade* col : missing_columns()) // again, inside the transaction
            db.exec(std::string("ALTER TABLE ") + col->table + " ADD COLUMN " + col->column + " " +
                    col->type);
        s.commit();
    }

    std::vector<const ExtraIndex*> missing_indexes;
    for (const auto& ix : extra_indexes())
        if (!index_exists(db, ix.name)) missing_indexes.push_back(&ix);
    if (!missing_indexes.empty()) {
        s.begin_write();
        for (const ExtraIndex* ix : missing_indexes)
            db.exec(std::string("CREATE INDEX IF NOT EXISTS ") + ix->name + " ON " + ix->table +
                    " (" + ix->columns + ")" +
                    (ix->where ? std::string(" WHERE ") + ix->where : ""));
        s.commit();
    }
}

} // namespace backend
