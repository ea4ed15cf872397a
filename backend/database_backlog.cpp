#include "database.h"

namespace backend {

// ---- backlog_runs ----

const char* const BACKLOG_RUN_COLUMNS =
    "id, account_name, since, until, batch_size, delay_seconds, state, started_at, finished_at, "
    "processed_count, skipped_count, error_count, last_processed_msg_id, next_page_token, error";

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
    return b;
}

} // namespace backend
