#include "database.h"

#include "support/timeutil.h"

namespace backend {

// ---- briefing_runs ----

const char* const BRIEFING_RUN_COLUMNS =
    "id, account_name, started_at, finished_at, triggered_by, messages_processed, action_needed, "
    "personal, follow_ups, error, digest_sent, notification_sent, summary";

BriefingRun read_briefing_run(SQLite::Statement& r) {
    BriefingRun b;
    b.id = r.getColumn(0).getInt64();
    b.account_name = column_text(r, 1);
    b.started_at = column_text(r, 2);
    b.finished_at = opt_text(r, 3);
    b.triggered_by = column_text(r, 4);
    b.messages_processed = column_int(r, 5);
    b.action_needed = column_int(r, 6);
    b.personal = column_int(r, 7);
    b.follow_ups = column_int(r, 8);
    b.error = opt_text(r, 9);
    b.digest_sent = column_bool(r, 10);
    b.notification_sent = column_bool(r, 11);
    b.summary = opt_text(r, 12);
    return b;
}

long long insert_briefing_run(const std::string& account_name, const std::string& triggered_by) {
    long long id = 0;
    session_scope([&](Session& s) {
        auto stmt = s.write("INSERT INTO briefing_runs (account_name, started_at, triggered_by, "
                            "messages_processed, action_needed, personal, follow_ups, digest_sent, "
                            "notification_sent) VALUES (?, ?, ?, 0, 0, 0, 0, 0, 0)");
        stmt.bind(1, account_name);
        stmt.bind(2, support::db_now());
        stmt.bind(3, triggered_by);
        stmt.exec();
        id = s.last_insert_id();
    });
    return id;
}

std::optional<BriefingRun> latest_briefing_run() {
    std::optional<BriefingRun> run;
    session_scope([&](Session& s) {
        auto q = s.query(std::string("SELECT ") + BRIEFING_RUN_COLUMNS +
                         " FROM briefing_runs ORDER BY started_at DESC, id DESC LIMIT 1");
        if (q.executeStep()) run = read_briefing_run(q);
    });
    return run;
}

std::optional<BriefingRun> latest_briefing_run(const std::string& account_name) {
    std::optional<BriefingRun> run;
    session_scope([&](Session& s) {
        auto q = s.query(std::string("SELECT ") + BRIEFING_RUN_COLUMNS +
                         " FROM briefing_runs WHERE account_name = ? "
                         "ORDER BY started_at DESC, id DESC LIMIT 1");
        q.bind(1, account_name);
        if (q.executeStep()) run = read_briefing_run(q);
    });
    return run;
}

void finish_briefing_run(long long run_id, const BriefingRun& outcome) {
    session_scope([&](Session& s) {
        auto stmt = s.write("UPDATE briefing_runs SET finished_at = ?, messages_processed = ?, "
                            "action_needed = ?, personal = ?, follow_ups = ?, error = ?, "
                            "digest_sent = ?, notification_sent = ?, summary = ? WHERE id = ?");
        stmt.bind(1, support::db_now());
        stmt.bind(2, outcome.messages_processed);
        stmt.bind(3, outcome.action_needed);
        stmt.bind(4, outcome.personal);
        stmt.bind(5, outcome.follow_ups);
        bind_opt(stmt, 6, outcome.error);
        stmt.bind(7, outcome.digest_sent ? 1 : 0);
        stmt.bind(8, outcome.notification_sent ? 1 : 0);
        bind_opt(stmt, 9, outcome.summary);
        stmt.bind(10, static_cast<int64_t>(run_id));
        stmt.exec();
    });
}

// ---- vip_entries ----

const char* const VIP_ENTRY_COLUMNS = "id, account_name, email, status, added_at";

VIPEntry read_vip_entry(SQLite::Statement& r) {
    return VIPEntry{r.getColumn(0).getInt64(), column_text(r, 1), column_text(r, 2),
                    column_text(r, 3), column_text(r, 4)};
}

std::vector<VIPEntry> list_vip_entries(const std::string& account_name) {
    std::vector<VIPEntry> entries;
    session_scope([&](Session& s) {
        auto q = s.query(std::string("SELECT ") + VIP_ENTRY_COLUMNS +
                         " FROM vip_entries WHERE account_name = ? ORDER BY id");
        q.bind(1, account_name);
        while (q.executeStep())
            entries.push_back(read_vip_entry(q));
    });
    return entries;
}

std::vector<VIPEntry> list_all_vip_entries() {
    std::vector<VIPEntry> entries;
    session_scope([&](Session& s) {
        auto q =
            s.query(std::string("SELECT ") + VIP_ENTRY_COLUMNS + " FROM vip_entries ORDER BY id");
        while (q.executeStep())
            entries.push_back(read_vip_entry(q));
    });
    return entries;
}

void set_vip_status(const std::string& account_name, const std::string& email,
                    const std::string& status) {
    session_scope([&](Session& s) {
        auto stmt = s.write("INSERT INTO vip_entries (account_name, email, status, added_at) "
                            "VALUES (?, ?, ?, ?) ON CONFLICT (account_name, email) "
                            "DO UPDATE SET status = excluded.status");
        stmt.bind(1, account_name);
        stmt.bind(2, email);
        stmt.bind(3, status);
        stmt.bind(4, support::db_now());
        stmt.exec();
    });
}

void confirm_vips(const std::string& account_name, const std::vector<std::string>& emails) {
    if (emails.empty()) return;
    session_scope([&](Session& s) {
        for (const auto& email : emails) {
            auto stmt = s.write("INSERT INTO vip_entries (account_name, email, status, added_at) "
                                "VALUES (?, ?, 'confirmed', ?) ON CONFLICT (account_name, email) "
                                "DO UPDATE SET status = excluded.status");
            stmt.bind(1, account_name);
            stmt.bind(2, email);
            stmt.bind(3, support::db_now());
            stmt.exec();
        }
    });
}

int delete_vip_entry(const std::string& account_name, const std::string& email) {
    int deleted = 0;
    session_scope([&](Session& s) {
        auto stmt = s.write("DELETE FROM vip_entries WHERE account_name = ? AND email = ?");
        stmt.bind(1, account_name);
        stmt.bind(2, email);
        deleted = stmt.exec();
    });
    return deleted;
}

} // namespace backend
