#include "database.h"

#include "support/timeutil.h"

namespace backend {

// ---- auto_draft_rules ----

const char* const AUTO_DRAFT_RULE_COLUMNS =
    "id, account_name, match_kind, match_value, enabled, created_at";

AutoDraftRule read_auto_draft_rule(SQLite::Statement& r) {
    return AutoDraftRule{r.getColumn(0).getInt64(), column_text(r, 1), column_text(r, 2),
                         column_text(r, 3),         column_bool(r, 4), column_text(r, 5)};
}

std::optional<AutoDraftRule> find_auto_draft_rule(const std::string& account_name,
                                                  const std::string& sender_email,
                                                  const std::string& category) {
    std::optional<AutoDraftRule> rule;
    session_scope([&](Session& s) {
        auto q = s.query(std::string("SELECT ") + AUTO_DRAFT_RULE_COLUMNS +
                         " FROM auto_draft_rules WHERE account_name = ? AND enabled = 1 AND "
                         "((match_kind = 'sender' AND match_value = ?) OR "
                         "(match_kind = 'category' AND match_value = ?)) ORDER BY id LIMIT 1");
        q.bind(1, account_name);
        q.bind(2, sender_email);
        q.bind(3, category);
        if (q.executeStep()) rule = read_auto_draft_rule(q);
    });
    return rule;
}

// ---- pending_drafts ----

const char* const PENDING_DRAFT_COLUMNS =
    "id, account_name, gmail_msg_id, thread_id, sender_name, sender_email, original_subject, "
    "original_snippet, draft_to, draft_subject, draft_text, in_reply_to, \"references\", status, "
    "rule_id, created_at, sent_at, discarded_at, sent_msg_id, error";

PendingDraft read_pending_draft(SQLite::Statement& r) {
    PendingDraft d;
    d.id = r.getColumn(0).getInt64();
    d.account_name = column_text(r, 1);
    d.gmail_msg_id = column_text(r, 2);
    d.thread_id = opt_text(r, 3);
    d.sender_name = opt_text(r, 4);
    d.sender_email = opt_text(r, 5);
    d.original_subject = opt_text(r, 6);
    d.original_snippet = opt_text(r, 7);
    d.draft_to = opt_text(r, 8);
    d.draft_subject = opt_text(r, 9);
    d.draft_text = column_text(r, 10);
    d.in_reply_to = opt_text(r, 11);
    d.references = opt_text(r, 12);
    d.status = column_text(r, 13);
    if (!r.getColumn(14).isNull()) d.rule_id = r.getColumn(14).getInt64();
    d.created_at = column_text(r, 15);
    d.sent_at = opt_text(r, 16);
    d.discarded_at = opt_text(r, 17);
    d.sent_msg_id = opt_text(r, 18);
    d.error = opt_text(r, 19);
    return d;
}

bool pending_draft_exists(const std::string& account_name, const std::string& gmail_msg_id) {
    bool exists = false;
    session_scope([&](Session& s) {
        auto q =
            s.query("SELECT 1 FROM pending_drafts WHERE account_name = ? AND gmail_msg_id = ?");
        q.bind(1, account_name);
        q.bind(2, gmail_msg_id);
        exists = q.executeStep();
    });
    return exists;
}

long long insert_pending_draft(const PendingDraft& d) {
    long long id = 0;
    session_scope([&](Session& s) {
        auto stmt = s.write(
            "INSERT INTO pending_drafts (account_name, gmail_msg_id, thread_id, sender_name, "
            "sender_email, original_subject, original_snippet, draft_to, draft_subject, "
            "draft_text, in_reply_to, \"references\", status, rule_id, created_at, sent_at, "
            "discarded_at, sent_msg_id, error) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        stmt.bind(1, d.account_name);
        stmt.bind(2, d.gmail_msg_id);
        bind_opt(stmt, 3, d.thread_id);
        bind_opt(stmt, 4, d.sender_name);
        bind_opt(stmt, 5, d.sender_email);
        bind_opt(stmt, 6, d.original_subject);
        bind_opt(stmt, 7, d.original_snippet);
        bind_opt(stmt, 8, d.draft_to);
        bind_opt(stmt, 9, d.draft_subject);
        stmt.bind(10, d.draft_text);
        bind_opt(stmt, 11, d.in_reply_to);
        bind_opt(stmt, 12, d.references);
        stmt.bind(13, d.status);
        if (d.rule_id)
            stmt.bind(14, static_cast<int64_t>(*d.rule_id));
        else
            stmt.bind(14);
        stmt.bind(15, d.created_at.empty() ? support::db_now() : d.created_at);
        bind_opt(stmt, 16, d.sent_at);
        bind_opt(stmt, 17, d.discarded_at);
        bind_opt(stmt, 18, d.sent_msg_id);
        bind_opt(stmt, 19, d.error);
        stmt.exec();
        id = s.last_insert_id();
    });
    return id;
}

} // namespace backend
