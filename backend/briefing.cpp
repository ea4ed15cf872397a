#include "briefing.h"

#include "accounts.h"
#include "briefing_insights.h"
#include "compose.h"
#include "database.h"
#include "errors.h"
#include "support/http_client.h"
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

// The run row's outcome fields from the result.
void finish_run_row(long long run_id, const BriefingResult& r) {
    BriefingRun outcome;
    outcome.messages_processed = r.messages_processed;
    outcome.action_needed = r.action_needed;
    outcome.personal = r.personal;
    outcome.follow_ups = r.follow_ups;
    outcome.error = r.error;
    outcome.digest_sent = r.digest_sent;
    outcome.notification_sent = r.notification_sent;
    outcome.summary = r.summary;
    finish_briefing_run(run_id, outcome);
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
    for (const VIPEntry& entry : list_vip_entries(account_name)) {
        const std::string email = to_lower_ascii(entry.email);
        if (entry.status == "confirmed") lists.confirmed.insert(email);
        if (entry.status == "snoozed") lists.snoozed.insert(email);
    }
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

// Queues the draft; false (logged) when it could not be stored, for instance because an
// overlapping run queued the same message first.
bool queue_pending_draft(const std::string& account_name, const ParsedMessage& msg,
                         const DraftResult& draft, long long rule_id) {
    PendingDraft pending;
    pending.account_name = account_name;
    pending.gmail_msg_id = msg.msg_id;
    pending.thread_id = draft.thread_id;
    pending.sender_name = msg.sender_name;
    pending.sender_email = to_lower_ascii(msg.sender_email);
    pending.original_subject = msg.subject;
    pending.original_snippet = utf8_prefix(msg.snippet, DRAFT_SNIPPET_LIMIT);
    pending.draft_to = draft.to;
    pending.draft_subject = draft.subject;
    pending.draft_text = draft.draft_text;
    pending.in_reply_to = draft.in_reply_to;
    pending.references = draft.references;
    pending.rule_id = rule_id;
    try {
        insert_pending_draft(pending);
        return true;
    } catch (const std::exception&) {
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
    } catch (const http::TransportError& e) {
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

void record_verdict(const std::string& account_name, const ParsedMessage& msg,
                    const Classification& verdict) {
    EmailRecord record;
    record.account_name = account_name;
    record.gmail_msg_id = msg.msg_id;
    record.thread_id = msg.thread_id;
    record.sender_name = msg.sender_name;
    record.sender_email = msg.sender_email;
    record.subject = msg.subject;
    record.snippet = msg.snippet;
    if (msg.received_at) record.received_at = format_db_timestamp(*msg.received_at);
    record.classified_label = verdict.category;
    record.classifier_used = verdict.classifier_used;
    record.classifier_reason = verdict.reason;
    record.briefed = true;
    upsert_email_record(record);
}

namespace {

// The auto-draft hook for one classified message: when an enabled rule of the account matches
// the sender or the category and no draft exists yet, asks the composer for a reply and queues
// it as a pending draft. Compose and insert failures are logged, not raised.
void maybe_auto_draft(const AccountConfig& account, const ParsedMessage& msg,
                      const std::string& category) {
    const std::string sender = to_lower_ascii(msg.sender_email);
    if (sender.empty() && category.empty()) return;
    const auto rule = find_auto_draft_rule(account.name, sender, category);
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
    if (!queue_pending_draft(account.name, msg, draft, rule->id)) return;
    log_.info("auto-draft: queued PendingDraft for account={} msg_id={} (rule #{} matched {}={})",
              account.name, msg.msg_id, rule->id, rule->match_kind, rule->match_value);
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

        // The record comes before the labels: a message Gmail shows as briefed always has one
        // (the backlog sweep skips briefed mail for good).
        record_verdict(account.name, msg, verdict);
        if (vip_id && !msg.sender_email.empty() && vips.confirmed.count(msg.sender_email))
            client.safe_apply_label(msg.msg_id, *vip_id);
        std::string applied_key;
        if (const auto key = CATEGORY_TO_LABEL_KEY.find(verdict.category);
            key != CATEGORY_TO_LABEL_KEY.end()) {
            if (const auto label_id = id_of(key_ids, key->second))
                if (client.safe_apply_label(msg.msg_id, *label_id)) applied_key = key->second;
        }
        if (briefed_id) client.safe_apply_label(msg.msg_id, *briefed_id);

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
    const long long run_id = insert_briefing_run(account.name, triggered_by);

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
