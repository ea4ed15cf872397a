#include "briefing.h"

#include "accounts.h"
#include "briefing_insights.h"
#include "compose.h"
#include "database.h"
#include "errors.h"
#include "support/logging.h"
#include "support/text.h"
#include "support/timeutil.h"

using namespace support;

namespace backend {
namespace {

Logger log_("backend.briefing");

// What the pipeline gathered before the summary, digest and push.
struct PipelineOutput {
    int messages_processed = 0;
    std::vector<DigestRow> important;
    std::vector<DigestRow> action_items;
    std::vector<DigestRow> personal;
    std::vector<FollowUpRow> follow_ups;
    std::vector<VIPCandidate> vip_candidates;
    std::map<std::string, long long> stats;
    std::vector<ParsedMessage> parsed_messages;
    std::map<std::string, Classification> classifications;
};

struct RunCounts {
    int messages_processed = 0, action_needed = 0, personal = 0, follow_ups = 0;
};

long long insert_run_row(const std::string& account_name, const std::string& triggered_by) {
    long long id = 0;
    session_scope([&](Session& s) {
        auto stmt = s.write("INSERT INTO briefing_runs (account_name, started_at, triggered_by, "
                            "messages_processed, action_needed, personal, follow_ups, digest_sent, "
                            "notification_sent) VALUES (?, ?, ?, 0, 0, 0, 0, 0, 0)");
        stmt.bind(1, account_name);
        stmt.bind(2, db_now());
        stmt.bind(3, triggered_by);
        stmt.exec();
        id = s.last_insert_id();
    });
    return id;
}

// Finishes the run row once; a row deleted meanwhile is simply not there to update.
void finish_run_row(long long run_id, const BriefingResult& r) {
    session_scope([&](Session& s) {
        auto stmt = s.write("UPDATE briefing_runs SET finished_at = ?, messages_processed = ?, "
                            "action_needed = ?, personal = ?, follow_ups = ?, error = ?, "
                            "digest_sent = ?, notification_sent = ?, summary = ? WHERE id = ?");
        stmt.bind(1, db_now());
        stmt.bind(2, r.messages_processed);
        stmt.bind(3, r.action_needed);
        stmt.bind(4, r.personal);
        stmt.bind(5, r.follow_ups);
        bind_opt(stmt, 6, r.error);
        stmt.bind(7, r.digest_sent ? 1 : 0);
        stmt.bind(8, r.notification_sent ? 1 : 0);
        bind_opt(stmt, 9, r.summary);
        stmt.bind(10, static_cast<int64_t>(run_id));
        stmt.exec();
    });
}

BriefingResult failed_result(const std::string& account_name, const std::string& error) {
    BriefingResult r;
    r.account_name = account_name;
    r.error = error;
    return r;
}

struct VipLists {
    std::set<std::string> confirmed, snoozed;
};

VipLists load_vip_lists(const std::string& account_name) {
    VipLists lists;
    session_scope([&](Session& s) {
        auto q = s.query("SELECT email, status FROM vip_entries WHERE account_name = ?");
        q.bind(1, account_name);
        while (q.executeStep()) {
            const std::string email = to_lower_ascii(q.getColumn(0).getString());
            const std::string status = q.getColumn(1).getString();
            if (status == "confirmed") lists.confirmed.insert(email);
            if (status == "snoozed") lists.snoozed.insert(email);
        }
    });
    return lists;
}

// The value under `key` (a label id by key or by name), when there is one.
std::optional<std::string> id_of(const std::map<std::string, std::string>& ids,
                                 const std::string& key) {
    const auto it = ids.find(key);
    if (it == ids.end()) return std::nullopt;
    return it->second;
}

EmailToClassify to_classify(const ParsedMessage& msg,
                            const std::map<std::string, std::string>& id_to_key) {
    EmailToClassify email{
        msg.msg_id, msg.sender_name, msg.sender_email, msg.subject, msg.snippet, msg.body_text, {}};
    for (const auto& label_id : msg.label_ids)
        if (auto it = id_to_key.find(label_id); it != id_to_key.end())
            email.existing_label_keys.insert(it->second);
    return email;
}

struct AutoDraftRuleMatch {
    long long id = 0;
    std::string kind, value;
};

std::optional<AutoDraftRuleMatch> matching_rule(const std::string& account_name,
                                                const std::string& sender,
                                                const std::string& category) {
    std::optional<AutoDraftRuleMatch> match;
    session_scope([&](Session& s) {
        auto q = s.query("SELECT id, match_kind, match_value FROM auto_draft_rules "
                         "WHERE account_name = ? AND enabled = 1 AND "
                         "((match_kind = 'sender' AND match_value = ?) OR "
                         "(match_kind = 'category' AND match_value = ?)) ORDER BY id LIMIT 1");
        q.bind(1, account_name);
        q.bind(2, sender);
        q.bind(3, category);
        if (q.executeStep())
            match = AutoDraftRuleMatch{q.getColumn(0).getInt64(), q.getColumn(1).getString(),
                                       q.getColumn(2).getString()};
    });
    return match;
}

bool pending_draft_exists(const std::string& account_name, const std::string& msg_id) {
    bool exists = false;
    session_scope([&](Session& s) {
        auto q =
            s.query("SELECT 1 FROM pending_drafts WHERE account_name = ? AND gmail_msg_id = ?");
        q.bind(1, account_name);
        q.bind(2, msg_id);
        exists = q.executeStep();
    });
    return exists;
}

// Inserts the draft; false (logged) when the insert failed, for instance because an overlapping
// run queued the same message first.
bool insert_pending_draft(const std::string& account_name, const ParsedMessage& msg,
                          const DraftResult& draft, long long rule_id) {
    Session s(get_engine());
    try {
        auto stmt = s.write(
            "INSERT INTO pending_drafts (account_name, gmail_msg_id, thread_id, sender_name, "
            "sender_email, original_subject, original_snippet, draft_to, draft_subject, "
            "draft_text, in_reply_to, \"references\", status, rule_id, created_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'pending', ?, ?)");
        stmt.bind(1, account_name);
        stmt.bind(2, msg.msg_id);
        stmt.bind(3, draft.thread_id);
        stmt.bind(4, msg.sender_name);
        stmt.bind(5, to_lower_ascii(msg.sender_email));
        stmt.bind(6, msg.subject);
        stmt.bind(7, utf8_prefix(msg.snippet, DRAFT_SNIPPET_LIMIT));
        stmt.bind(8, draft.to);
        stmt.bind(9, draft.subject);
        stmt.bind(10, draft.draft_text);
        stmt.bind(11, draft.in_reply_to);
        stmt.bind(12, draft.references);
        stmt.bind(13, static_cast<int64_t>(rule_id));
        stmt.bind(14, db_now());
        stmt.exec();
        s.commit();
        return true;
    } catch (const std::exception&) {
        try {
            s.rollback();
        } catch (...) {
        }
        log_.exception("auto-draft: failed to persist PendingDraft for account={} msg_id={}",
                       account_name, msg.msg_id);
        return false;
    }
}

// The summary, the digest e-mail and the per-account push.
void post_classify(const GmailClient& client, const AccountConfig& account,
                   const PipelineOutput& out, bool notify_per_account, BriefingResult& result) {
    const LocalDateTime generated_at = local_now();
    result.summary =
        generate_summary(out.parsed_messages, out.classifications, out.follow_ups, generated_at);
    DigestData data;
    data.account_email = account.email;
    data.generated_at = generated_at;
    data.important = out.important;
    data.action_items = out.action_items;
    data.personal = out.personal;
    data.follow_ups = out.follow_ups;
    data.vip_candidates = out.vip_candidates;
    data.stats = out.stats;
    data.summary = result.summary;

    try {
        client.send_message(account.email, digest_subject(data), build_html(data));
        result.digest_sent = true;
    } catch (const GmailHttpError& e) {
        log_.warning("Failed to send digest email for {}: {}", account.name, e.what());
    } catch (const std::exception&) {
        log_.exception("Unexpected error sending digest for {}", account.name);
    }
    if (notify_per_account) result.notification_sent = send_briefing_notification(account, data);
}

} // namespace

const std::map<std::string, std::string, std::less<>> CATEGORY_TO_LABEL_KEY = {
    {"important", "important"},
    {"action_needed", "action_needed"},
    {"personal", "personal"},
    {"work", "work"},
    {"newsletters", "newsletters"},
    {"promotions", "promotions"},
    {"notifications", "notifications"},
    {"receipts", "receipts"},
    {"orders", "orders"},
    {"noise", "noise"},
};

void upsert_email_record(const std::string& account_name, const ParsedMessage& msg,
                         const std::string& category, const std::string& classifier_used,
                         const std::string& reason) {
    session_scope([&](Session& s) {
        auto stmt = s.write(
            "INSERT INTO email_records (account_name, gmail_msg_id, thread_id, sender_name, "
            "sender_email, subject, snippet, received_at, classified_label, classifier_used, "
            "classifier_reason, briefed, seen_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, ?) "
            "ON CONFLICT (account_name, gmail_msg_id) DO UPDATE SET "
            "classified_label = excluded.classified_label, "
            "classifier_used = excluded.classifier_used, "
            "classifier_reason = excluded.classifier_reason, briefed = 1");
        stmt.bind(1, account_name);
        stmt.bind(2, msg.msg_id);
        stmt.bind(3, msg.thread_id);
        stmt.bind(4, msg.sender_name);
        stmt.bind(5, msg.sender_email);
        stmt.bind(6, msg.subject);
        stmt.bind(7, msg.snippet);
        bind_opt(stmt, 8,
                 msg.received_at ? std::optional(format_db_timestamp(*msg.received_at))
                                 : std::nullopt);
        stmt.bind(9, category);
        stmt.bind(10, classifier_used);
        stmt.bind(11, reason);
        stmt.bind(12, db_now());
        stmt.exec();
    });
}

namespace {

// The auto-draft hook for one classified message: when an enabled rule of the account matches
// the sender or the category and no draft exists yet, asks the composer for a reply and queues
// it as a pending draft. Compose and insert failures are logged, not raised.
void maybe_auto_draft(const AccountConfig& account, const ParsedMessage& msg,
                      const std::string& category) {
    const std::string sender = to_lower_ascii(msg.sender_email);
    if (sender.empty() && category.empty()) return;
    const auto rule = matching_rule(account.name, sender, category);
    if (!rule) return;
    if (pending_draft_exists(account.name, msg.msg_id)) return; // drafted by an earlier run

    DraftResult draft;
    try {
        draft = draft_for(account, msg.msg_id, std::nullopt);
    } catch (const std::exception& e) {
        log_.warning("auto-draft: compose failed for account={} msg_id={}: {}", account.name,
                     msg.msg_id, e.what());
        return;
    }
    if (!insert_pending_draft(account.name, msg, draft, rule->id)) return;
    log_.info("auto-draft: queued PendingDraft for account={} msg_id={} (rule #{} matched {}={})",
              account.name, msg.msg_id, rule->id, rule->kind, rule->value);
}

PipelineOutput execute(const GmailClient& client, const AccountConfig& account) {
    const SettingsPtr settings = get_settings();
    const std::map<std::string, std::string> label_map = client.list_label_map();

    std::map<std::string, std::string> id_to_key, key_ids;
    for (const auto& label : settings->labels) {
        const auto it = label_map.find(label.name);
        if (it == label_map.end()) continue;
        id_to_key[it->second] = label.key;
        key_ids.emplace(label.key, it->second);
    }
    // Both keys must be configured (an unknown key ends the run); their labels may be missing.
    const auto briefed_id = id_of(label_map, settings->label_by_key("briefed").name);
    const auto vip_id = id_of(label_map, settings->label_by_key("vip").name);

    const auto refs = client.fetch_unread_inbox(UNREAD_WINDOW_HOURS, UNREAD_FETCH_CAP);
    if (static_cast<int>(refs.size()) == UNREAD_FETCH_CAP)
        log_.warning("{}: fetch_unread_inbox hit the {}-message cap — older unread mail in this "
                     "24h window will be picked up on subsequent runs",
                     account.name, UNREAD_FETCH_CAP);
    const VipLists vips = load_vip_lists(account.name);

    PipelineOutput out;
    std::vector<EmailToClassify> to_classify_list;
    for (const auto& ref : refs) {
        try {
            out.parsed_messages.push_back(client.parse_message(client.fetch_message(ref.id)));
        } catch (const std::exception& e) {
            log_.warning("Failed to fetch {}: {}", ref.id, e.what());
            continue;
        }
        to_classify_list.push_back(to_classify(out.parsed_messages.back(), id_to_key));
    }

    if (!out.parsed_messages.empty()) {
        const auto classifier = ClassifierFactory::for_account(account);
        for (auto& verdict : classifier->classify(to_classify_list))
            out.classifications.insert_or_assign(verdict.msg_id, verdict);
    }

    for (const auto& msg : out.parsed_messages) {
        const auto verdict_it = out.classifications.find(msg.msg_id);
        if (verdict_it == out.classifications.end()) continue;
        const Classification& verdict = verdict_it->second;

        if (vip_id && !msg.sender_email.empty() && vips.confirmed.count(msg.sender_email))
            client.safe_apply_label(msg.msg_id, *vip_id);
        std::string applied_key;
        if (const auto key = CATEGORY_TO_LABEL_KEY.find(verdict.category);
            key != CATEGORY_TO_LABEL_KEY.end()) {
            if (const auto label_id = id_of(key_ids, key->second))
                if (client.safe_apply_label(msg.msg_id, *label_id)) applied_key = key->second;
        }
        if (briefed_id) client.safe_apply_label(msg.msg_id, *briefed_id);

        upsert_email_record(account.name, msg, verdict.category, verdict.classifier_used,
                            verdict.reason);
        try {
            maybe_auto_draft(account, msg, verdict.category);
        } catch (const std::exception&) {
            log_.exception("auto-draft hook failed for account={} msg_id={}; continuing",
                           account.name, msg.msg_id);
        }

        DigestRow row{msg.sender_name, msg.sender_email, msg.subject,
                      utf8_prefix(msg.snippet, SNIPPET_LIMIT)};
        if (applied_key == "important")
            out.important.push_back(std::move(row));
        else if (applied_key == "action_needed")
            out.action_items.push_back(std::move(row));
        else if (applied_key == "personal")
            out.personal.push_back(std::move(row));
    }
    out.messages_processed = static_cast<int>(out.parsed_messages.size());

    try {
        out.follow_ups = find_follow_ups(client, account.email, id_of(key_ids, "follow_up"));
    } catch (const std::exception&) {
        log_.exception("follow-up scan failed for {}; continuing", account.name);
    }
    try {
        out.vip_candidates = find_potential_vips(client, vips.confirmed, vips.snoozed);
    } catch (const std::exception&) {
        log_.exception("VIP candidate scan failed for {}; continuing", account.name);
    }
    try {
        out.stats = collect_label_stats(client, label_map, settings->auto_sorted_keys, *settings);
    } catch (const std::exception&) {
        log_.exception("label stats failed for {}; continuing", account.name);
    }
    return out;
}

} // namespace

BriefingResult run_briefing(const AccountConfig& account, const std::string& triggered_by,
                            bool notify_per_account) {
    // Committed before any work, so that a run in progress is visible.
    const long long run_id = insert_run_row(account.name, triggered_by);

    BriefingResult result;
    result.account_name = account.name;
    try {
        const auto client = get_account_manager()->get_client(account.name);
        const PipelineOutput out = execute(*client, account);
        result.messages_processed = out.messages_processed;
        result.important = static_cast<int>(out.important.size());
        result.action_needed = static_cast<int>(out.action_items.size());
        result.personal = static_cast<int>(out.personal.size());
        result.follow_ups = static_cast<int>(out.follow_ups.size());
        result.headline_subjects = collect_headline_subjects(out.important, out.action_items);
        post_classify(*client, account, out, notify_per_account, result);
    } catch (const AccountAuthError& e) {
        log_.warning("Auth failed for {}, aborting briefing: {}", account.name, e.what());
        result = failed_result(account.name, e.what());
        finish_run_row(run_id, result);
        return result;
    } catch (const std::exception& e) {
        log_.exception("Briefing failed for {}", account.name);
        finish_run_row(run_id, failed_result(account.name, e.what()));
        throw;
    }
    finish_run_row(run_id, result);
    return result;
}

} // namespace backend
