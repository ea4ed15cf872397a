#include "briefing.h"

#include "accounts.h"
#include "briefing_insights.h"
#include "compose.h"
#include "database.h"
#include "errors.h"
#include "support/background.h"
#include "support/http_client.h"
#include "support/logging.h"
#include "support/text.h"
#include "support/timeutil.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <future>
#include <mutex>
#include <thread>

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

// Runs fn(0) … fn(n - 1) with up to `in_flight` of them at once, on threads of their own; fn
// handles its own failures. The first exception that escapes one is raised once all are done.
template <class Fn> void for_each_index(size_t n, int in_flight, const Fn& fn) {
    const size_t workers = std::min(n, static_cast<size_t>(std::max(in_flight, 1)));
    if (workers <= 1) {
        for (size_t i = 0; i < n; ++i)
            fn(i);
        return;
    }
    std::atomic<size_t> next{0};
    std::mutex failure_mutex;
    std::exception_ptr failure;
    const auto work = [&] {
        for (size_t i = next++; i < n; i = next++) {
            try {
                fn(i);
            } catch (...) {
                std::lock_guard lock(failure_mutex);
                if (!failure) failure = std::current_exception();
            }
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(workers - 1);
    for (size_t t = 1; t < workers; ++t)
        threads.emplace_back(work);
    work();
    for (auto& thread : threads)
        thread.join();
    if (failure) std::rethrow_exception(failure);
}

// A scan on a thread of its own; its failure is logged and gives the empty result.
template <class Fn>
auto scan_async(const char* what, const std::string& account_name, Fn fn)
    -> std::future<decltype(fn())> {
    return std::async(std::launch::async, [what, account_name, fn = std::move(fn)] {
        set_thread_name("briefing-scan");
        try {
            return fn();
        } catch (const std::exception&) {
            log_.exception("{} failed for {}; continuing", what, account_name);
            return decltype(fn()){};
        }
    });
}

std::atomic<int> concurrency{detail::DEFAULT_BRIEFING_CONCURRENCY};

// The pipeline keeps many Gmail calls in flight (the client's pacer holds them to the quota)
// and gives the same results as one call at a time: every list keeps Gmail's order, records
// and auto-drafts are written in that order, and the label counts are read after every label
// of the run is on.
PipelineOutput execute(const GmailClient& client, const AccountConfig& account) {
    const SettingsPtr settings = get_settings();
    const int in_flight = concurrency.load();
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
    const VipLists vips = load_vip_lists(account.name);

    // The follow-up scan needs nothing of this run's mail: it runs beside everything else.
    auto follow_ups = scan_async("follow-up scan", account.name, [&client, &account, &key_ids] {
        return find_follow_ups(client, account.email, id_of(key_ids, "follow_up"));
    });

    std::vector<MessageRef> refs;
    try {
        refs = client.fetch_unread_inbox(UNREAD_WINDOW_HOURS, UNREAD_FETCH_CAP);
    } catch (...) {
        follow_ups.wait();
        throw;
    }
    if (static_cast<int>(refs.size()) == UNREAD_FETCH_CAP)
        log_.warning("{}: fetch_unread_inbox hit the {}-message cap — older unread mail in this "
                     "24h window will be picked up on subsequent runs",
                     account.name, UNREAD_FETCH_CAP);

    std::vector<std::optional<ParsedMessage>> fetched(refs.size());
    std::vector<std::string> from_headers(refs.size());
    for_each_index(refs.size(), in_flight, [&](size_t i) {
        try {
            const json raw = client.fetch_message(refs[i].id);
            if (raw.contains("payload") && raw["payload"].contains("headers"))
                from_headers[i] = get_header(raw["payload"]["headers"], "From");
            fetched[i] = client.parse_message(raw);
        } catch (const std::exception& e) {
            log_.warning("Failed to fetch {}: {}", refs[i].id, e.what());
        }
    });
    PipelineOutput out;
    std::vector<EmailToClassify> to_classify_list;
    std::map<std::string, std::string> known_from;
    for (size_t i = 0; i < refs.size(); ++i) {
        if (!fetched[i]) continue;
        known_from.emplace(refs[i].id, from_headers[i]);
        out.parsed_messages.push_back(std::move(*fetched[i]));
        to_classify_list.push_back(to_classify(out.parsed_messages.back(), id_to_key));
    }

    // The VIP scan reads the senders of the recent inbox, with those fetched above known.
    auto vip_candidates = scan_async(
        "VIP candidate scan", account.name, [&client, &vips, known_from = std::move(known_from)] {
            return find_potential_vips(client, vips.confirmed, vips.snoozed, VIP_SAMPLE_SIZE,
                                       VIP_SURFACE_THRESHOLD, VIP_TOP_N, known_from);
        });
    const auto wait_for_scans = [&] {
        follow_ups.wait();
        vip_candidates.wait();
    };

    try {
        if (!out.parsed_messages.empty()) {
            const auto classifier = ClassifierFactory::for_account(account);
            for (auto& verdict : classifier->classify(to_classify_list))
                out.classifications.insert_or_assign(verdict.msg_id, verdict);
        }

        // The records come before the labels: a message Gmail shows as briefed always has one
        // (the backlog sweep skips briefed mail for good).
        struct Labelling {
            const ParsedMessage* msg;
            const Classification* verdict;
            std::string category_key; // the category label to add, if the mailbox has it
            bool category_applied = false;
        };
        std::vector<Labelling> labelling;
        for (const auto& msg : out.parsed_messages) {
            const auto verdict_it = out.classifications.find(msg.msg_id);
            if (verdict_it == out.classifications.end()) continue;
            record_verdict(account.name, msg, verdict_it->second);
            Labelling entry{&msg, &verdict_it->second, {}};
            if (const auto key = CATEGORY_TO_LABEL_KEY.find(verdict_it->second.category);
                key != CATEGORY_TO_LABEL_KEY.end() && id_of(key_ids, key->second))
                entry.category_key = key->second;
            labelling.push_back(std::move(entry));
        }

        // One messages.modify per message adds the VIP, category and briefed labels together.
        for_each_index(labelling.size(), in_flight, [&](size_t i) {
            Labelling& entry = labelling[i];
            std::vector<std::string> add;
            if (vip_id && !entry.msg->sender_email.empty() &&
                vips.confirmed.count(entry.msg->sender_email))
                add.push_back(*vip_id);
            if (!entry.category_key.empty()) add.push_back(*id_of(key_ids, entry.category_key));
            if (briefed_id) add.push_back(*briefed_id);
            entry.category_applied =
                client.safe_add_labels(entry.msg->msg_id, add) && !entry.category_key.empty();
        });

        for (const Labelling& entry : labelling) {
            const ParsedMessage& msg = *entry.msg;
            try {
                maybe_auto_draft(account, msg, entry.verdict->category);
            } catch (const std::exception&) {
                log_.exception("auto-draft hook failed for account={} msg_id={}; continuing",
                               account.name, msg.msg_id);
            }
            if (!entry.category_applied) continue;
            DigestRow row{msg.sender_name, msg.sender_email, msg.subject,
                          utf8_prefix(msg.snippet, SNIPPET_LIMIT)};
            if (entry.category_key == "important")
                out.important.push_back(std::move(row));
            else if (entry.category_key == "action_needed")
                out.action_items.push_back(std::move(row));
            else if (entry.category_key == "personal")
                out.personal.push_back(std::move(row));
        }
    } catch (...) {
        wait_for_scans();
        throw;
    }
    out.messages_processed = static_cast<int>(out.parsed_messages.size());
    out.follow_ups = follow_ups.get();
    out.vip_candidates = vip_candidates.get();

    // Counted once every label of this run (the follow-ups' too) is on.
    try {
        out.stats = collect_label_stats(client, label_map, settings->auto_sorted_keys, *settings);
    } catch (const std::exception&) {
        log_.exception("label stats failed for {}; continuing", account.name);
    }
    return out;
}

} // namespace

int detail::set_briefing_concurrency(int calls_in_flight) {
    return concurrency.exchange(std::max(calls_in_flight, 1));
}

int detail::briefing_concurrency() {
    return concurrency.load();
}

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
