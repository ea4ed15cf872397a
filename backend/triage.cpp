/*
 * Builds the inbox lists and counts from the local store, and carries out the user's sorting in
 * Gmail first and in the store second. apply_label is the centre: a sort into a category label
 * changes the message, records the category, teaches a rule for its sender and may return a
 * RetroRelabel job, which retro_relabel_sender carries out. The two meet on a per-sender gate held
 * in memory, whose generation number tells a job whether a later sort has replaced it. Sorting
 * into the VIP or briefed label takes a shorter path without gate, rule or job.
 */
#include "triage.h"

#include "accounts.h"
#include "briefing_insights.h"
#include "errors.h"
#include "heuristic_classifier.h"
#include "support/html.h"
#include "support/logging.h"
#include "support/text.h"

#include <date/date.h>

#include <map>
#include <memory>
#include <mutex>

using namespace support;

namespace backend {
namespace {

Logger log_("backend.main");

// Sorting into these adds their label without touching the category.
constexpr const char* VIP_KEY = "vip";
// category_removal_ids skips both keys as well, so a message keeps its VIP or briefed label when
// its category changes.
constexpr const char* BRIEFED_KEY = "briefed";

// Turns "the last so many hours" into the text form the store queries take as their lower bound; a
// window of 7 days arrives here as 168 hours.
std::string cutoff_text(TimePoint now, std::chrono::hours back) {
    return format_db_timestamp(now - back);
}

// Both the sort and the background re-label get their removal list through here, so the sender's
// earlier mail loses the same category labels as the message that was sorted.
std::vector<std::string> removal_ids(const Settings& settings,
                                     const std::map<std::string, std::string>& label_map,
                                     const std::string& keep_key) {
    return category_removal_ids(settings, label_map, keep_key);
}

// Sorts and background re-labels of one sender take turns on its gate: each Gmail change and
// the final store update happen under the gate's lock, and every sort that teaches a category
// moves the generation on, so a re-label that an even later sort has superseded stops before
// its next change instead of overwriting the newer verdict.
struct SenderGate {
    std::mutex mutex;
    uint64_t generation = 0;
};

// Finds or creates the one gate of a sender within an account. The line break in the key keeps
// pairs apart that would otherwise join to the same text, such as "ab" with "c" and "a" with "bc".
// Gates are not erased, so a generation lasts as long as the process and a waiting job can still
// compare against it. The registry lock covers the lookup alone; the caller locks the gate itself.
std::shared_ptr<SenderGate> gate_for(const std::string& account_name, const std::string& sender) {
    static std::mutex registry_mutex;
    static std::map<std::string, std::shared_ptr<SenderGate>> gates;
    std::lock_guard lock(registry_mutex);
    auto& gate = gates[account_name + '\n' + sender];
    if (!gate) gate = std::make_shared<SenderGate>();
    return gate;
}

// Lower-cases the address so that one sender gets one gate and one rule, however the message
// spelled it. A missing record, a null address and an empty one all come back as nothing, which
// callers treat as "no sender to learn from".
std::optional<std::string> stored_sender(const std::optional<EmailRecord>& record) {
    if (!record || !record->sender_email || record->sender_email->empty()) return std::nullopt;
    return to_lower_ascii(*record->sender_email);
}

// The message's labels by name after a change; an id without a name stays as the id.
std::vector<std::string> label_names_of(const GmailClient& client, const std::string& msg_id,
                                        const std::map<std::string, std::string>& label_map) {
    std::map<std::string, std::string> names;
    // Gmail lists a message's labels by id, while label_map goes from name to id, so the map is
    // turned round first.
    for (const auto& [name, id] : label_map)
        names[id] = name;
    std::vector<std::string> out;
    try {
        const json raw = client.fetch_message(msg_id, "metadata");
        if (raw.contains("labelIds") && raw["labelIds"].is_array())
            for (const auto& id : raw["labelIds"]) {
                if (!id.is_string()) continue;
                const auto it = names.find(id.get<std::string>());
                out.push_back(it == names.end() ? id.get<std::string>() : it->second);
            }
    } catch (const std::exception& e) {
        log_.warning("{}: could not read the labels of {} after the sort: {}",
                     client.account_email(), msg_id, e.what());
        // The sort has already gone through when this runs, so a failed read must not make it look
        // failed; an empty list is returned rather than a partial one.
        out.clear();
    }
    return out;
}

} // namespace

const std::set<std::string, std::less<>> HIDDEN_BUCKETS = {
    "noise", "orders", "receipts", "promotions", "newsletters", "notifications"};

std::vector<LabelCount> label_counts_for_account(const std::string& account_name, int hours_back,
                                                 TimePoint now) {
    const auto counts =
        count_categories_since(account_name, cutoff_text(now, std::chrono::hours(hours_back)));
    std::vector<LabelCount> out;
    const SettingsPtr settings = get_settings(); // kept alive for the loop
    for (const auto& label : settings->labels) {
        // The loop runs over the configured labels and not over the counts, so a label without
        // mail gets a zero, and a stored category that is no longer configured is left out.
        const auto it = counts.find(label.key);
        out.push_back({label.key, label.name, it == counts.end() ? 0 : it->second});
    }
    return out;
}

std::vector<DayCounts> daily_label_counts(const std::string& account_name, int days,
                                          TimePoint now) {
    const auto today = date::floor<date::days>(now);
    // Today is one of the days, hence the minus one: with 7 days on 2026-03-07 the first day is
    // 2026-03-01, and the loop below yields seven entries. With 0 days the first day falls after
    // today and the result is empty.
    const auto first = today - date::days(days - 1);
    auto by_day =
        count_categories_by_day_since(account_name, format_db_timestamp(TimePoint(first)));
    std::vector<DayCounts> out;
    for (auto d = first; d <= today; d += date::days(1)) {
        const std::string day = date::format("%F", d);
        DayCounts entry{day, {}};
        // Moving the counts out of the map is fine because the loop visits each day once.
        if (auto it = by_day.find(day); it != by_day.end()) entry.counts = std::move(it->second);
        out.push_back(std::move(entry));
    }
    return out;
}

std::vector<VipSuggestion> vip_suggestions(const AccountConfig& account, TimePoint now) {
    std::set<std::string> known;
    // Every listed entry counts as known here, whatever its status, so a snoozed sender is not
    // suggested again; account_inbox, by contrast, takes the confirmed ones only.
    for (const auto& entry : list_vip_entries(account.name))
        known.insert(to_lower_ascii(entry.email));
    const std::string own = to_lower_ascii(account.email);
    std::vector<VipSuggestion> out;
    // A few more than needed: some are not people or already known.
    for (const auto& s : frequent_senders_since(
             account.name, cutoff_text(now, std::chrono::hours(24 * VIP_SAMPLE_DAYS)),
             VIP_SURFACE_THRESHOLD, 50)) {
        if (known.count(s.email) || s.email == own) continue;
        if (!looks_like_real_person(s.name, s.email)) continue;
        out.push_back({s.email, s.name, s.count});
        // Tested after the push, so the list ends with exactly VIP_TOP_N entries when enough
        // senders pass both filters.
        if (static_cast<int>(out.size()) >= VIP_TOP_N) break;
    }
    return out;
}

InboxLists account_inbox(const AccountConfig& account, TimePoint now) {
    const auto rows = list_inbox_records(
        account.name, cutoff_text(now, std::chrono::hours(24 * INBOX_WINDOW_DAYS)),
        to_lower_ascii(account.email), INBOX_ROW_LIMIT);
    std::set<std::string> vips;
    for (const auto& entry : list_vip_entries(account.name))
        if (entry.status == "confirmed") vips.insert(to_lower_ascii(entry.email));

    InboxLists lists;
    for (const auto& row : rows) {
        // A message that has no category yet becomes an empty string here, which matches no named
        // list and so ends in the uncategorized one, unless its sender is a VIP.
        const std::string category = row.classified_label.value_or("");
        // Hidden first: a confirmed VIP's newsletter stays out of sight too.
        if (HIDDEN_BUCKETS.count(category)) continue;
        // The first match wins, so a row lands in one list only: an important message from a
        // confirmed VIP appears under vip and not under important. Rows are appended as they are
        // read, which keeps the order of the query in each list.
        if (row.sender_email && vips.count(to_lower_ascii(*row.sender_email)))
            lists.vip.push_back(row);
        else if (category == "important")
            lists.important.push_back(row);
        else if (category == "action_needed")
            lists.action_needed.push_back(row);
        else if (category == "personal")
            lists.personal.push_back(row);
        else if (category == "follow_up")
            lists.follow_up.push_back(row);
        else
            lists.uncategorized.push_back(row);
    }
    return lists;
}

bool compute_is_stale(const std::optional<TimePoint>& started_at, TimePoint now) {
    // The weekend test comes first, so even a missing run is not overdue on those days. Friday's
    // run at 07:00 is about 71 hours old on Monday at 06:00 and therefore overdue; a run exactly
    // 26 hours old is not yet, since the comparison is strict.
    const date::weekday today{date::floor<date::days>(now)};
    if (today == date::Saturday || today == date::Sunday) return false;
    if (!started_at) return true;
    return now - *started_at > std::chrono::hours(26);
}

void archive_message(const GmailClient& client, const std::string& account_name,
                     const std::string& msg_id) {
    // Gmail goes first: if this call throws, the stored row is not dismissed and the message stays
    // listed.
    client.archive_message(msg_id);
    dismiss_email_record(account_name, msg_id);
}

ApplyLabelResult apply_label(const GmailClient& client, const std::string& account_name,
                             const std::string& msg_id, const std::string& label_name) {
    const SettingsPtr settings = get_settings();
    const auto label_map = client.list_label_map();
    const auto label_it = label_map.find(label_name);
    if (label_it == label_map.end())
        throw KeyLookupError("Label not found in Gmail: " + label_name);
    const std::string& label_id = label_it->second;

    ApplyLabelResult result;
    // A label that exists in Gmail but not in the configuration leaves new_key empty. Such a sort
    // only adds the label: no category is stored and no rule is taught.
    if (const LabelConfig* cfg = settings->label_by_name(label_name)) result.new_key = cfg->key;
    const bool category_override =
        result.new_key && *result.new_key != VIP_KEY && *result.new_key != BRIEFED_KEY;

    if (!category_override) {
        result.applied = client.safe_apply_label(msg_id, label_id);
        if (result.applied && result.new_key == VIP_KEY)
            promote_sender_to_vip(account_name, msg_id);
        if (result.applied && result.new_key == BRIEFED_KEY &&
            dismiss_email_record(account_name, msg_id) == 0)
            log_.warning("{}: no stored record for {}; the briefed sort changed Gmail only",
                         account_name, msg_id);
    } else {
        const std::string& new_key = *result.new_key;
        const auto record = find_email_record(account_name, msg_id);
        // The sender is known only through the stored record. Without one the message is still
        // sorted in Gmail, but there is no gate to wait for, no rule to teach and no earlier mail
        // to re-label.
        const auto sender = stored_sender(record);
        std::shared_ptr<SenderGate> gate;
        std::unique_lock<std::mutex> turn;
        if (sender) {
            gate = gate_for(account_name, *sender);
            // Held to the end of this branch, so the Gmail change, the stored category, the new
            // generation and the rule appear as one step to a re-label of the same sender.
            turn = std::unique_lock(gate->mutex);
        }
        result.applied =
            client.safe_apply_label(msg_id, label_id, removal_ids(*settings, label_map, new_key));
        if (result.applied) {
            if (record)
                set_email_category(account_name, msg_id, new_key, "manual");
            else
                log_.warning("{}: no stored record for {}; Gmail was sorted into {} but no local "
                             "category is kept",
                             account_name, msg_id, new_key);
            if (sender) {
                // Only a sort Gmail accepted supersedes an earlier re-label of the sender: a
                // refused one leaves it running.
                ++gate->generation;
                upsert_sender_rule(account_name, *sender, new_key, "manual");
                result.sender_rule_for = *sender;
                // Counts the sender's other stored messages, leaving out the one just sorted. With
                // none left no job is made, yet the generation has moved on and still stops an
                // older job.
                result.retro_queued = count_sender_messages(account_name, *sender, msg_id);
                if (result.retro_queued > 0)
                    result.retro = RetroRelabel{account_name, *sender, new_key,
                                                label_name,   msg_id,  gate->generation};
            }
        }
    }
    // Read after the gate is released, so this extra Gmail request does not hold up a re-label of
    // the sender.
    if (result.applied) result.gmail_labels = label_names_of(client, msg_id, label_map);
    return result;
}

void retro_relabel_sender(const RetroRelabel& job) {
    log_.info("{}: re-labelling the stored mail of {} into {}", job.account_name, job.sender_email,
              job.new_key);
    try {
        std::shared_ptr<GmailClient> client;
        try {
            client = get_account_manager()->get_client(job.account_name);
        } catch (const AccountAuthError& e) {
            log_.error("{}: re-label of {} stopped, no usable credentials: {}", job.account_name,
                       job.sender_email, e.what());
            return;
        }
        // The job runs some time after the sort that asked for it, so labels and settings are read
        // afresh; the label may have been renamed or deleted meanwhile.
        const auto label_map = client->list_label_map();
        const auto target = label_map.find(job.new_label_name);
        if (target == label_map.end()) {
            log_.error("{}: re-label of {} stopped, label {} is gone from Gmail", job.account_name,
                       job.sender_email, job.new_label_name);
            return;
        }
        const auto removal = removal_ids(*get_settings(), label_map, job.new_key);
        const auto ids =
            sender_message_ids(job.account_name, job.sender_email, job.excluded_msg_id);

        const auto gate = gate_for(job.account_name, job.sender_email);
        // Call this with the gate locked, because apply_label changes the generation under that
        // lock. A job made at generation 4 stops as soon as a later sort has moved it to 5.
        const auto superseded = [&] {
            if (gate->generation == job.generation) return false;
            log_.info("{}: re-label of {} into {} superseded by a later sort; stopping",
                      job.account_name, job.sender_email, job.new_key);
            return true;
        };
        int relabelled = 0, failed = 0;
        for (const auto& id : ids) {
            // Locked anew for each message rather than once for the loop, so a new sort by the
            // user waits for one Gmail change at most and the job notices it before the next.
            std::lock_guard turn(gate->mutex);
            if (superseded()) return;
            bool ok = false;
            try {
                ok = client->safe_apply_label(id, target->second, removal);
            } catch (const std::exception& e) {
                log_.warning("{}: re-label of {} failed: {}", job.account_name, id, e.what());
            }
            // A refusal and an exception both count as failed, and the loop goes on with the next
            // message.
            ++(ok ? relabelled : failed);
        }
        // If no Gmail change succeeded, the stored categories stay as they were. The generation is
        // tested once more because a sort may have come in after the last message.
        if (relabelled > 0) {
            std::lock_guard turn(gate->mutex);
            if (superseded()) return;
            try {
                set_sender_category(job.account_name, job.sender_email, job.excluded_msg_id,
                                    job.new_key, "manual_retro");
            } catch (const std::exception& e) {
                log_.error("{}: Gmail labels were applied for {} but local rows still show the "
                           "old classification: {}",
                           job.account_name, job.sender_email, e.what());
            }
        }
        log_.info("{}: re-label of {} into {} done: relabelled={} failed={}", job.account_name,
                  job.sender_email, job.new_key, relabelled, failed);
    } catch (const std::exception& e) {
        log_.error("{}: re-label of {} failed: {}", job.account_name, job.sender_email, e.what());
    }
}

// Called by apply_label once Gmail has accepted the VIP label. The address is stored in lower
// case, the form account_inbox compares with.
void promote_sender_to_vip(const std::string& account_name, const std::string& msg_id) {
    const auto sender = stored_sender(find_email_record(account_name, msg_id));
    if (!sender) {
        log_.warning("{}: message {} has no stored sender; sender promotion skipped", account_name,
                     msg_id);
        return;
    }
    set_vip_status(account_name, *sender, "confirmed");
    log_.info("{}: {} confirmed as VIP", account_name, *sender);
}

std::optional<std::string> unescape(const std::optional<std::string>& text) {
    if (!text || text->empty()) return text;
    return html_unescape(*text);
}

std::vector<std::string> category_removal_ids(const Settings& settings,
                                              const std::map<std::string, std::string>& label_map,
                                              const std::string& keep_key) {
    std::vector<std::string> ids;
    for (const auto& label : settings.labels) {
        // With important, personal and vip configured and personal to be kept, only the id of
        // important is returned. A configured label that the mailbox lacks has no id and is passed
        // over.
        if (label.key == VIP_KEY || label.key == BRIEFED_KEY || label.key == keep_key) continue;
        if (auto it = label_map.find(label.name); it != label_map.end()) ids.push_back(it->second);
    }
    return ids;
}

} // namespace backend
