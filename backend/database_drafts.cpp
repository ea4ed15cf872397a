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

std::vector<AutoDraftRule> list_auto_draft_rules() {
    std::vector<AutoDraftRule> rules;
    session_scope([&](Session& s) {
        auto q = s.query(std::string("SELECT ") + AUTO_DRAFT_RULE_COLUMNS +
                         " FROM auto_draft_rules ORDER BY account_name, id");
        while (q.executeStep())
            rules.push_back(read_auto_draft_rule(q));
    });
    return rules;
}

std::optional<AutoDraftRule> get_auto_draft_rule(long long rule_id) {
    std::optional<AutoDraftRule> rule;
    session_scope([&](Session& s) {
        auto q = s.query(std::string("SELECT ") + AUTO_DRAFT_RULE_COLUMNS +
                         " FROM auto_draft_rules WHERE id = ?");
        q.bind(1, static_cast<int64_t>(rule_id));
        if (q.executeStep()) rule = read_auto_draft_rule(q);
    });
    return rule;
}

AutoDraftRule upsert_auto_draft_rule(const std::string& account_name, const std::string& match_kind,
                                     const std::string& match_value, bool enabled) {
    AutoDraftRule rule;
    session_scope([&](Session& s) {
        auto stmt = s.write("INSERT INTO auto_draft_rules (account_name, match_kind, match_value, "
                            "enabled, created_at) VALUES (?, ?, ?, ?, ?) "
                            "ON CONFLICT (account_name, match_kind, match_value) "
                            "DO UPDATE SET enabled = excluded.enabled");
        stmt.bind(1, account_name);
        stmt.bind(2, match_kind);
        stmt.bind(3, match_value);
        stmt.bind(4, enabled ? 1 : 0);
        stmt.bind(5, support::db_now());
        stmt.exec();
        auto q = s.query(std::string("SELECT ") + AUTO_DRAFT_RULE_COLUMNS +
                         " FROM auto_draft_rules WHERE account_name = ? AND match_kind = ? AND "
                         "match_value = ?");
        q.bind(1, account_name);
        q.bind(2, match_kind);
        q.bind(3, match_value);
        q.executeStep();
        rule = read_auto_draft_rule(q);
    });
    return rule;
}

int delete_auto_draft_rule(long long rule_id) {
    int changed = 0;
    session_scope([&](Session& s) {
        auto stmt = s.write("DELETE FROM auto_draft_rules WHERE id = ?");
        stmt.bind(1, static_cast<int64_t>(rule_id));
        changed = stmt.exec();
    });
    return changed;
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
    "rule_id, created_at, sent_at, discarded_at, sent_msg_id, error, claimed_at";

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
    d.claimed_at = opt_text(r, 20);
    return d;
}

std::vector<PendingDraft> list_pending_drafts(const std::string& account_name,
                                              const std::vector<std::string>& statuses, int limit) {
    std::vector<PendingDraft> drafts;
    if (statuses.empty()) return drafts;
    session_scope([&](Session& s) {
        std::string marks;
        for (size_t i = 0; i < statuses.size(); ++i)
            marks += i ? ", ?" : "?";
        auto q = s.query(std::string("SELECT ") + PENDING_DRAFT_COLUMNS +
                         " FROM pending_drafts WHERE account_name = ? AND status IN (" + marks +
                         ") ORDER BY created_at DESC, id DESC LIMIT ?");
        int i = 1;
        q.bind(i++, account_name);
        for (const auto& status : statuses)
            q.bind(i++, status);
        q.bind(i, limit);
        while (q.executeStep())
            drafts.push_back(read_pending_draft(q));
    });
    return drafts;
}

std::optional<PendingDraft> get_pending_draft(long long draft_id) {
    std::optional<PendingDraft> draft;
    session_scope([&](Session& s) {
        auto q = s.query(std::string("SELECT ") + PENDING_DRAFT_COLUMNS +
                         " FROM pending_drafts WHERE id = ?");
        q.bind(1, static_cast<int64_t>(draft_id));
        if (q.executeStep()) draft = read_pending_draft(q);
    });
    return draft;
}

bool claim_pending_draft(const std::string& account_name, long long draft_id) {
    int changed = 0;
    session_scope([&](Session& s) {
        auto stmt = s.write("UPDATE pending_drafts SET status = 'sending', claimed_at = ? "
                            "WHERE id = ? AND account_name = ? AND status = 'pending'");
        stmt.bind(1, support::db_now());
        stmt.bind(2, static_cast<int64_t>(draft_id));
        stmt.bind(3, account_name);
        changed = stmt.exec();
    });
    return changed == 1;
}

void release_pending_draft(long long draft_id, const std::optional<std::string>& error) {
    session_scope([&](Session& s) {
        auto stmt = s.write("UPDATE pending_drafts SET status = 'pending', claimed_at = NULL, "
                            "error = COALESCE(?, error) WHERE id = ? AND status = 'sending'");
        bind_opt(stmt, 1, error);
        stmt.bind(2, static_cast<int64_t>(draft_id));
        stmt.exec();
    });
}

void mark_pending_draft_sent(long long draft_id, const std::string& body_text,
                             const std::string& sent_msg_id) {
    session_scope([&](Session& s) {
        auto stmt = s.write("UPDATE pending_drafts SET status = 'sent', sent_at = ?, "
                            "draft_text = ?, sent_msg_id = ?, error = NULL, claimed_at = NULL "
                            "WHERE id = ?");
        stmt.bind(1, support::db_now());
        stmt.bind(2, body_text);
        stmt.bind(3, sent_msg_id);
        stmt.bind(4, static_cast<int64_t>(draft_id));
        stmt.exec();
    });
}

bool discard_pending_draft(const std::string& account_name, long long draft_id,
                           const std::vector<std::string>& from) {
    int changed = 0;
    if (from.empty()) return false;
    session_scope([&](Session& s) {
        std::string marks;
        for (size_t i = 0; i < from.size(); ++i)
            marks += i ? ", ?" : "?";
        auto stmt = s.write("UPDATE pending_drafts SET status = 'discarded', discarded_at = ?, "
                            "claimed_at = NULL WHERE id = ? AND account_name = ? AND status IN (" +
                            marks + ")");
        int i = 1;
        stmt.bind(i++, support::db_now());
        stmt.bind(i++, static_cast<int64_t>(draft_id));
        stmt.bind(i++, account_name);
        for (const auto& status : from)
            stmt.bind(i++, status);
        changed = stmt.exec();
    });
    return changed == 1;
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
