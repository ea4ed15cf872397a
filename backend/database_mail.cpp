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

namespace {

std::optional<EmailRecord> first_record(SQLite::Statement& q) {
    if (!q.executeStep()) return std::nullopt;
    return read_email_record(q);
}

} // namespace

std::vector<EmailRecord> list_inbox_records(const std::string& account_name,
                                            const std::string& cutoff,
                                            const std::string& own_address, int limit) {
    std::vector<EmailRecord> rows;
    session_scope([&](Session& s) {
        auto q = s.query(std::string("SELECT ") + EMAIL_RECORD_COLUMNS +
                         " FROM email_records WHERE account_name = ? AND received_at >= ? "
                         "AND dismissed_at IS NULL AND (sender_email IS NULL OR sender_email != ?) "
                         "ORDER BY received_at DESC, id DESC LIMIT ?");
        q.bind(1, account_name);
        q.bind(2, cutoff);
        q.bind(3, own_address);
        q.bind(4, limit);
        while (q.executeStep())
            rows.push_back(read_email_record(q));
    });
    return rows;
}

std::map<std::string, long long> count_categories_since(const std::string& account_name,
                                                        const std::string& cutoff) {
    std::map<std::string, long long> counts;
    session_scope([&](Session& s) {
        auto q = s.query("SELECT classified_label, COUNT(*) FROM email_records "
                         "WHERE account_name = ? AND received_at >= ? "
                         "AND classified_label IS NOT NULL AND classified_label != '' "
                         "GROUP BY classified_label");
        q.bind(1, account_name);
        q.bind(2, cutoff);
        while (q.executeStep())
            counts[column_text(q, 0)] = q.getColumn(1).getInt64();
    });
    return counts;
}

std::map<std::string, std::map<std::string, long long>>
count_categories_by_day_since(const std::string& account_name, const std::string& cutoff) {
    std::map<std::string, std::map<std::string, long long>> days;
    session_scope([&](Session& s) {
        auto q = s.query("SELECT substr(received_at, 1, 10), classified_label, COUNT(*) "
                         "FROM email_records WHERE account_name = ? AND received_at >= ? "
                         "AND classified_label IS NOT NULL AND classified_label != '' "
                         "GROUP BY 1, 2");
        q.bind(1, account_name);
        q.bind(2, cutoff);
        while (q.executeStep())
            days[column_text(q, 0)][column_text(q, 1)] = q.getColumn(2).getInt64();
    });
    return days;
}

std::vector<SenderTally> frequent_senders_since(const std::string& account_name,
                                                const std::string& cutoff, long long min_count,
                                                int limit) {
    std::vector<SenderTally> senders;
    session_scope([&](Session& s) {
        // The name of the newest message that has one: people change how they sign.
        auto q = s.query(
            "SELECT sender_email, COUNT(*), "
            "(SELECT r2.sender_name FROM email_records r2 WHERE r2.account_name = r.account_name "
            "AND r2.sender_email = r.sender_email AND r2.sender_name IS NOT NULL "
            "AND r2.sender_name != '' ORDER BY r2.received_at DESC LIMIT 1) "
            "FROM email_records r WHERE account_name = ? AND received_at >= ? "
            "AND sender_email IS NOT NULL AND sender_email != '' "
            "GROUP BY sender_email HAVING COUNT(*) >= ? ORDER BY 2 DESC, 1 LIMIT ?");
        q.bind(1, account_name);
        q.bind(2, cutoff);
        q.bind(3, static_cast<int64_t>(min_count));
        q.bind(4, limit);
        while (q.executeStep())
            senders.push_back({column_text(q, 0), column_text(q, 2), q.getColumn(1).getInt64()});
    });
    return senders;
}

std::optional<EmailRecord> find_email_record(const std::string& account_name,
                                             const std::string& gmail_msg_id) {
    std::optional<EmailRecord> record;
    session_scope([&](Session& s) {
        auto q = s.query(std::string("SELECT ") + EMAIL_RECORD_COLUMNS +
                         " FROM email_records WHERE account_name = ? AND gmail_msg_id = ?");
        q.bind(1, account_name);
        q.bind(2, gmail_msg_id);
        record = first_record(q);
    });
    return record;
}

int dismiss_email_record(const std::string& account_name, const std::string& gmail_msg_id) {
    int changed = 0;
    session_scope([&](Session& s) {
        auto stmt = s.write("UPDATE email_records SET dismissed_at = ? "
                            "WHERE account_name = ? AND gmail_msg_id = ?");
        stmt.bind(1, support::db_now());
        stmt.bind(2, account_name);
        stmt.bind(3, gmail_msg_id);
        changed = stmt.exec();
    });
    return changed;
}

int set_email_category(const std::string& account_name, const std::string& gmail_msg_id,
                       const std::string& category, const std::string& classifier_used) {
    int changed = 0;
    session_scope([&](Session& s) {
        auto stmt = s.write("UPDATE email_records SET classified_label = ?, classifier_used = ? "
                            "WHERE account_name = ? AND gmail_msg_id = ?");
        stmt.bind(1, category);
        stmt.bind(2, classifier_used);
        stmt.bind(3, account_name);
        stmt.bind(4, gmail_msg_id);
        changed = stmt.exec();
    });
    return changed;
}

namespace {
// "?, ?, …" for n values.
std::string placeholders(size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i)
        out += i ? ", ?" : "?";
    return out;
}
} // namespace

int set_email_categories(const std::string& account_name,
                         const std::vector<std::string>& gmail_msg_ids, const std::string& category,
                         const std::string& classifier_used) {
    if (gmail_msg_ids.empty()) return 0;
    int changed = 0;
    session_scope([&](Session& s) {
        auto stmt = s.write("UPDATE email_records SET classified_label = ?, classifier_used = ? "
                            "WHERE account_name = ? AND gmail_msg_id IN (" +
                            placeholders(gmail_msg_ids.size()) + ")");
        stmt.bind(1, category);
        stmt.bind(2, classifier_used);
        stmt.bind(3, account_name);
        for (size_t i = 0; i < gmail_msg_ids.size(); ++i)
            stmt.bind(static_cast<int>(i) + 4, gmail_msg_ids[i]);
        changed = stmt.exec();
    });
    return changed;
}

std::vector<std::pair<std::string, std::optional<std::string>>>
record_senders(const std::string& account_name, const std::vector<std::string>& gmail_msg_ids) {
    std::vector<std::pair<std::string, std::optional<std::string>>> out;
    if (gmail_msg_ids.empty()) return out;
    session_scope([&](Session& s) {
        auto q = s.query("SELECT gmail_msg_id, sender_email FROM email_records WHERE "
                         "account_name = ? AND gmail_msg_id IN (" +
                         placeholders(gmail_msg_ids.size()) + ")");
        q.bind(1, account_name);
        for (size_t i = 0; i < gmail_msg_ids.size(); ++i)
            q.bind(static_cast<int>(i) + 2, gmail_msg_ids[i]);
        while (q.executeStep())
            out.emplace_back(column_text(q, 0), opt_text(q, 1));
    });
    return out;
}

long long count_sender_messages(const std::string& account_name, const std::string& sender_email,
                                const std::string& excluded_msg_id) {
    long long n = 0;
    session_scope([&](Session& s) {
        auto q = s.query("SELECT COUNT(*) FROM email_records WHERE account_name = ? "
                         "AND sender_email = ? AND gmail_msg_id != ?");
        q.bind(1, account_name);
        q.bind(2, sender_email);
        q.bind(3, excluded_msg_id);
        if (q.executeStep()) n = q.getColumn(0).getInt64();
    });
    return n;
}

std::vector<std::string> sender_message_ids(const std::string& account_name,
                                            const std::string& sender_email,
                                            const std::string& excluded_msg_id) {
    std::vector<std::string> ids;
    session_scope([&](Session& s) {
        auto q = s.query("SELECT gmail_msg_id FROM email_records WHERE account_name = ? "
                         "AND sender_email = ? AND gmail_msg_id != ? ORDER BY id");
        q.bind(1, account_name);
        q.bind(2, sender_email);
        q.bind(3, excluded_msg_id);
        while (q.executeStep())
            ids.push_back(column_text(q, 0));
    });
    return ids;
}

int set_sender_category(const std::string& account_name, const std::string& sender_email,
                        const std::string& excluded_msg_id, const std::string& category,
                        const std::string& classifier_used) {
    int changed = 0;
    session_scope([&](Session& s) {
        auto stmt = s.write("UPDATE email_records SET classified_label = ?, classifier_used = ? "
                            "WHERE account_name = ? AND sender_email = ? AND gmail_msg_id != ?");
        stmt.bind(1, category);
        stmt.bind(2, classifier_used);
        stmt.bind(3, account_name);
        stmt.bind(4, sender_email);
        stmt.bind(5, excluded_msg_id);
        changed = stmt.exec();
    });
    return changed;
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

void upsert_sender_rule(const std::string& account_name, const std::string& sender_email,
                        const std::string& category_key, const std::string& source) {
    session_scope([&](Session& s) {
        const std::string now = support::db_now();
        auto stmt =
            s.write("INSERT INTO sender_rules (account_name, sender_email, category_key, source, "
                    "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?) "
                    "ON CONFLICT (account_name, sender_email) DO UPDATE SET "
                    "category_key = excluded.category_key, source = excluded.source, "
                    "updated_at = excluded.updated_at");
        stmt.bind(1, account_name);
        stmt.bind(2, sender_email);
        stmt.bind(3, category_key);
        stmt.bind(4, source);
        stmt.bind(5, now);
        stmt.bind(6, now);
        stmt.exec();
    });
}

} // namespace backend
