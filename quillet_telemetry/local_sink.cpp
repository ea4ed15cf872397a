#include "quillet_telemetry/local_sink.h"

#include "support/files.h"
#include "support/logging.h"
#include "support/timeutil.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <stdexcept>

namespace quillet_telemetry {
namespace {

support::Logger log_("quillet_telemetry.local_sink");

constexpr const char* SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    ts TEXT NOT NULL,
    event_name TEXT NOT NULL,
    payload_json TEXT NOT NULL,
    uploaded INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_events_uploaded ON events (uploaded, id);
)sql";

} // namespace

std::string compact_json(const Json& value) {
    return value.dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
}

LocalSink::LocalSink(std::filesystem::path db_path) : path_(std::move(db_path)) {
    try {
        if (path_.has_parent_path()) support::create_private_directories(path_.parent_path());
        // The events name what the user did: the file (and so its -wal and -shm) is private.
        support::create_private_file(path_);
        auto db = std::make_unique<SQLite::Database>(
            path_.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_FULLMUTEX,
            5000);
        db->exec("PRAGMA journal_mode=WAL");
        // Events are expendable: a power cut may undo the last few, never corrupt the file.
        db->exec("PRAGMA synchronous=NORMAL");
        db->exec(SCHEMA);
        db_ = std::move(db);
    } catch (const std::exception& e) {
        log_.error("local sink {} could not be opened: {}", path_.string(), e.what());
    }
}

LocalSink::~LocalSink() = default;

SQLite::Database& LocalSink::db() {
    if (closed_) throw std::runtime_error("local sink is closed");
    if (!db_) throw std::runtime_error("local sink " + path_.string() + " is unusable");
    return *db_;
}

int64_t LocalSink::write(const std::string& event_name, const Json& payload) {
    const std::string ts = support::iso_format_utc(support::utc_now());
    const std::string text = compact_json(payload);
    std::lock_guard lock(mutex_);
    auto& d = db();
    SQLite::Statement insert(
        d, "INSERT INTO events (ts, event_name, payload_json, uploaded) VALUES (?, ?, ?, 0)");
    insert.bind(1, ts);
    insert.bind(2, event_name);
    insert.bind(3, text);
    insert.exec();
    return d.getLastInsertRowid();
}

std::vector<PendingRow> LocalSink::fetch_pending(int limit) {
    std::lock_guard lock(mutex_);
    SQLite::Statement query(db(), "SELECT id, ts, event_name, payload_json FROM events "
                                  "WHERE uploaded = 0 ORDER BY id ASC LIMIT ?");
    query.bind(1, limit);
    std::vector<PendingRow> rows;
    while (query.executeStep())
        rows.push_back({query.getColumn(0).getInt64(), query.getColumn(1).getString(),
                        query.getColumn(2).getString(), query.getColumn(3).getString()});
    return rows;
}

void LocalSink::mark_uploaded(const std::vector<int64_t>& ids) {
    if (ids.empty()) return;
    std::string sql = "UPDATE events SET uploaded = 1 WHERE id IN (";
    for (size_t i = 0; i < ids.size(); ++i)
        sql += i ? ",?" : "?";
    sql += ")";
    std::lock_guard lock(mutex_);
    SQLite::Statement update(db(), sql);
    for (size_t i = 0; i < ids.size(); ++i)
        update.bind(static_cast<int>(i + 1), ids[i]);
    update.exec();
}

Json LocalSink::diagnostics(int limit) {
    std::lock_guard lock(mutex_);
    SQLite::Statement query(db(), "SELECT id, ts, event_name, payload_json, uploaded FROM events "
                                  "ORDER BY id DESC LIMIT ?");
    query.bind(1, limit);
    Json rows = Json::array();
    while (query.executeStep()) {
        Json row = Json::object();
        row["id"] = query.getColumn(0).getInt64();
        row["ts"] = query.getColumn(1).getString();
        row["event_name"] = query.getColumn(2).getString();
        row["payload"] = Json::parse(query.getColumn(3).getString());
        row["uploaded"] = query.getColumn(4).getInt() != 0;
        rows.push_back(std::move(row));
    }
    return rows;
}

void LocalSink::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    db_.reset();
}

} // namespace quillet_telemetry
