#include "database.h"

#include "support/timeutil.h"

#include <nlohmann/json.hpp>

namespace backend {

// ---- email_records ----

const char* const EMAIL_RECORD_COLUMNS =
    "id, account_name, gmail_msg_id, thread_id, sender_name, sender_email, subject, snippet, "
    "received_at, classified_label, classifier_used, classifier_reason, briefed, seen_at, "
    "dismissed_at";

EmailRecord read_email_record(SQLite::Statement& r) {
    EmailRecord e;
    e.id = r.getColumn(0).getInt64();
    e.account_name = column_text(r, 1);
    e.gmail_msg_id = column_text(r, 2);
    e.thread_id = opt_text(r, 3);
    e.sender_name = opt_text(r, 4);
    e.sender_email = opt_text(r, 5);
    e.subject = opt_text(r, 6);
    e.snippet = opt_text(r, 7);
    e.received_at = opt_text(r, 8);
    e.classified_label = opt_text(r, 9);
    e.classifier_used = opt_text(r, 10);
    e.classifier_reason = opt_text(r, 11);
    e.briefed = column_bool(r, 12);
    e.seen_at = column_text(r, 13);
    e.dismissed_at = opt_text(r, 14);
    return e;
}

void upsert_email_record(const EmailRecord& r) {
    session_scope([&](Session& s) {
        auto stmt = s.write(
            "INSERT INTO email_records (account_name, gmail_msg_id, thread_id, sender_name, "
            "sender_email, subject, snippet, received_at, classified_label, classifier_used, "
            "classifier_reason, briefed, seen_at, dismissed_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
            "ON CONFLICT (account_name, gmail_msg_id) DO UPDATE SET "
            "classified_label = excluded.classified_label, "
            "classifier_used = excluded.classifier_used, "
            "classifier_reason = excluded.classifier_reason, "
            "briefed = (briefed OR excluded.briefed)");
        stmt.bind(1, r.account_name);
        stmt.bind(2, r.gmail_msg_id);
        bind_opt(stmt, 3, r.thread_id);
        bind_opt(stmt, 4, r.sender_name);
        bind_opt(stmt, 5, r.sender_email);
        bind_opt(stmt, 6, r.subject);
        bind_opt(stmt, 7, r.snippet);
        bind_opt(stmt, 8, r.received_at);
        bind_opt(stmt, 9, r.classified_label);
        bind_opt(stmt, 10, r.classifier_used);
        bind_opt(stmt, 11, r.classifier_reason);
        stmt.bind(12, r.briefed ? 1 : 0);
        stmt.bind(13, r.seen_at.empty() ? support::db_now() : r.seen_at);
        bind_opt(stmt, 14, r.dismissed_at);
        stmt.exec();
    });
}

// ---- sender_rules ----

const char* const SENDER_RULE_COLUMNS =
    "id, account_name, sender_email, category_key, source, created_at, updated_at";

SenderRule read_sender_rule(SQLite::Statement& r) {
    return SenderRule{r.getColumn(0).getInt64(), column_text(r, 1), column_text(r, 2),
                      column_text(r, 3),         column_text(r, 4), column_text(r, 5),
                      column_text(r, 6)};
}

std::vector<SenderRule> find_sender_rules(const std::string& account_name,
                                          const std::set<std::string>& sender_emails) {
    std::vector<SenderRule> rules;
    if (sender_emails.empty()) return rules;
    // One statement for any number of addresses: they travel as one JSON array parameter.
    const std::string addresses =
        nlohmann::json(sender_emails)
            .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    session_scope([&](Session& s) {
        auto q = s.query(std::string("SELECT ") + SENDER_RULE_COLUMNS +
                         " FROM sender_rules WHERE account_name = ? AND sender_email IN "
                         "(SELECT value FROM json_each(?))");
        q.bind(1, account_name);
        q.bind(2, addresses);
        while (q.executeStep())
            rules.push_back(read_sender_rule(q));
    });
    return rules;
}

} // namespace backend
