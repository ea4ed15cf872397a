#include "database.h"

#include "support/timeutil.h"

namespace backend {

// ---- backlog_runs ----

const char* const BACKLOG_RUN_COLUMNS =
    "id, account_name, since, until, batch_size, delay_seconds, state, started_at, finished_at, "
    "processed_count, skipped_count, error_count, last_processed_msg_id, next_page_token, error, "
    "page_verdicts, page_done";

BacklogRun read_backlog_run(SQLite::Statement& r) {
    BacklogRun b;
    b.id = r.getColumn(0).getInt64();
    b.account_name = column_text(r, 1);
    b.since = column_text(r, 2);
    b.until = column_text(r, 3);
    b.batch_size = column_int(r, 4);
    b.delay_seconds = r.getColumn(5).getDouble();
    b.state = column_text(r, 6);
    b.started_at = column_text(r, 7);
    b.finished_at = opt_text(r, 8);
    b.processed_count = column_int(r, 9);
    b.skipped_count = column_int(r, 10);
    b.error_count = column_int(r, 11);
    b.last_processed_msg_id = opt_text(r, 12);
    b.next_page_token = opt_text(r, 13);
    b.error = opt_text(r, 14);
    b.page_verdicts = opt_text(r, 15);
    b.page_done = opt_text(r, 16);
    return b;
}

namespace {

std::optional<BacklogRun> run_by_id(Session& s, long long run_id) {
    auto q =
        s.query(std::string("SELECT ") + BACKLOG_RUN_COLUMNS + " FROM backlog_runs WHERE id = ?");
    q.bind(1, static_cast<int64_t>(run_id));
    if (!q.executeStep()) return std::nullopt;
    return read_backlog_run(q);
}

// Read inside the write transaction, so that two openers of one window cannot both miss it.
std::optional<BacklogRun> active_run(Session& s, const BacklogRun& window) {
    s.begin_write();
    auto q = s.query(std::string("SELECT ") + BACKLOG_RUN_COLUMNS +
                     " FROM backlog_runs WHERE account_name = ? AND since = ? AND until = ? "
                     "AND state IN ('running', 'queued') ORDER BY id DESC LIMIT 1");
    q.bind(1, window.account_name);
    q.bind(2, window.since);
    q.bind(3, window.until);
    if (!q.executeStep()) return std::nullopt;
    return read_backlog_run(q);
}

BacklogRun insert_run(Session& s, const BacklogRun& window, const std::string& state) {
    auto stmt = s.write("INSERT INTO backlog_runs (account_name, since, until, batch_size, "
                        "delay_seconds, state, started_at, processed_count, skipped_count, "
                        "error_count) VALUES (?, ?, ?, ?, ?, ?, ?, 0, 0, 0)");
    stmt.bind(1, window.account_name);
    stmt.bind(2, window.since);
    stmt.bind(3, window.until);
    stmt.bind(4, window.batch_size);
    stmt.bind(5, window.delay_seconds);
    stmt.bind(6, state);
    stmt.bind(7, support::db_now());
    stmt.exec();
    return *run_by_id(s, s.last_insert_id());
}

} // namespace

BacklogRun open_backlog_run(const BacklogRun& window) {
    BacklogRun run;
    session_scope([&](Session& s) {
        if (auto found = active_run(s, window)) {
            run = *found;
            if (run.state == "queued") {
                auto stmt = s.write("UPDATE backlog_runs SET state = 'running' WHERE id = ?");
                stmt.bind(1, static_cast<int64_t>(run.id));
                stmt.exec();
                run.state = "running";
            }
            return;
        }
        run = insert_run(s, window, "running");
    });
    return run;
}

QueuedBacklogRun queue_backlog_run_row(const BacklogRun& window) {
    QueuedBacklogRun outcome;
    session_scope([&](Session& s) {
        if (auto found = active_run(s, window)) {
            outcome.run = *found;
            return;
        }
        outcome.run = insert_run(s, window, "queued");
        outcome.inserted = true;
    });
    return outcome;
}

std::optional<BacklogRun> get_backlog_run(long long run_id) {
    std::optional<BacklogRun> run;
    session_scope([&](Session& s) { run = run_by_id(s, run_id); });
    return run;
}

std::vector<BacklogRun> list_backlog_runs(const std::optional<std::string>& account_name,
                                          int limit) {
    std::vector<BacklogRun> runs;
    session_scope([&](Session& s) {
        auto q = s.query(std::string("SELECT ") + BACKLOG_RUN_COLUMNS + " FROM backlog_runs" +
                         (account_name ? " WHERE account_name = ?" : "") +
                         " ORDER BY started_at DESC, id DESC LIMIT ?");
        int i = 1;
        if (account_name) q.bind(i++, *account_name);
        q.bind(i, limit);
        while (q.executeStep())
            runs.push_back(read_backlog_run(q));
    });
    return runs;
}

bool record_backlog_progress(long long run_id, const BacklogProgress& p) {
    bool found = false;
    session_scope([&](Session& s) {
        s.begin_write();
        auto row = run_by_id(s, run_id);
        if (!row) return;
        found = true;
        std::string done = row->page_done.value_or("");
        for (const auto& id : p.done_ids)
            done += id + "\n";
        std::optional<std::string> verdicts =
            p.page_verdicts ? p.page_verdicts : row->page_verdicts;
        std::optional<std::string> token = row->next_page_token;
        std::optional<std::string> done_col =
            done.empty() ? std::nullopt : std::optional<std::string>(done);
        if (p.page_finished) {
            token = p.next_page_token;
            verdicts.reset();
            done_col.reset();
        }
        auto stmt = s.write(
            "UPDATE backlog_runs SET processed_count = processed_count + ?, "
            "skipped_count = skipped_count + ?, error_count = error_count + ?, "
            "last_processed_msg_id = COALESCE(?, last_processed_msg_id), next_page_token = ?, "
            "page_verdicts = ?, page_done = ? WHERE id = ?");
        stmt.bind(1, p.processed);
        stmt.bind(2, p.skipped);
        stmt.bind(3, p.errors);
        bind_opt(stmt, 4, p.last_processed_msg_id);
        bind_opt(stmt, 5, token);
        bind_opt(stmt, 6, verdicts);
        bind_opt(stmt, 7, done_col);
        stmt.bind(8, static_cast<int64_t>(run_id));
        stmt.exec();
    });
    return found;
}

std::optional<BacklogRun> finish_backlog_run(long long run_id, const std::string& state,
                                             const std::optional<std::string>& error) {
    std::optional<BacklogRun> run;
    session_scope([&](Session& s) {
        auto stmt = s.write("UPDATE backlog_runs SET state = ?, finished_at = ?, "
                            "error = COALESCE(?, error) WHERE id = ?");
        stmt.bind(1, state);
        stmt.bind(2, support::db_now());
        bind_opt(stmt, 3, error);
        stmt.bind(4, static_cast<int64_t>(run_id));
        stmt.exec();
        run = run_by_id(s, run_id);
    });
    return run;
}

} // namespace backend
