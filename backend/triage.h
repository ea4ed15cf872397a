#pragma once
// The triaged inbox: what the dashboard lists of the local store, and the user's three triage
// actions — archive one message, sort a message into a label (which teaches a sender rule and
// re-labels the sender's earlier mail in the background), and manage VIP senders.
#include "config.h"
#include "database.h"
#include "gmail_client.h"
#include "support/timeutil.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace backend {

// The inbox lists, and the stats count, the messages of the last 7 days.
inline constexpr int INBOX_WINDOW_DAYS = 7;
// At most this many stored rows are read for the inbox.
inline constexpr int INBOX_ROW_LIMIT = 500;
// Categories whose messages never appear in the inbox.
extern const std::set<std::string, std::less<>> HIDDEN_BUCKETS;

struct LabelCount {
    std::string key, name;
    long long count = 0;
};

// One count per configured label, in configuration order (zero included), of the account's
// messages received in the last `hours_back` hours, archived and hidden ones included.
std::vector<LabelCount> label_counts_for_account(const std::string& account_name, int hours_back,
                                                 support::TimePoint now = support::utc_now());

// Messages per label key for each of the last `days` UTC days (today included), oldest first;
// days without mail are there with no counts.
struct DayCounts {
    std::string day; // "2026-03-01"
    std::map<std::string, long long> counts;
};
std::vector<DayCounts> daily_label_counts(const std::string& account_name, int days,
                                          support::TimePoint now = support::utc_now());

// Senders the user may want as VIPs: real people with at least VIP_SURFACE_THRESHOLD stored
// messages over the last VIP_SAMPLE_DAYS days, not already confirmed or snoozed and not the
// account itself, most messages first, at most VIP_TOP_N.
struct VipSuggestion {
    std::string email, name;
    long long count = 0;
};
std::vector<VipSuggestion> vip_suggestions(const AccountConfig& account,
                                           support::TimePoint now = support::utc_now());

// The inbox lists, newest first in each.
struct InboxLists {
    std::vector<EmailRecord> important, action_needed, personal, vip, follow_up, uncategorized;
};
InboxLists account_inbox(const AccountConfig& account, support::TimePoint now = support::utc_now());

// Whether the morning briefing is overdue: never on a Saturday or Sunday (UTC); otherwise when
// there is no run at all or the last one started more than 26 hours ago.
bool compute_is_stale(const std::optional<support::TimePoint>& started_at,
                      support::TimePoint now = support::utc_now());

// Archives the message in Gmail (throws what the client throws) and marks its row dismissed.
void archive_message(const GmailClient& client, const std::string& account_name,
                     const std::string& msg_id);

// The background re-label a sort schedules for the sender's other stored mail.
struct RetroRelabel {
    std::string account_name, sender_email, new_key, new_label_name, excluded_msg_id;
    uint64_t generation = 0; // the sort that asked for it; a later sort of the sender supersedes it
};

struct ApplyLabelResult {
    bool applied = false;
    std::vector<std::string> gmail_labels;
    long long retro_queued = 0;
    std::optional<std::string> sender_rule_for;
    // The label key sorted into, when the label is configured (the telemetry category).
    std::optional<std::string> new_key;
    std::optional<RetroRelabel> retro;
};

// Sorts one message into the Gmail label named `label_name`. Throws KeyLookupError "Label not
// found in Gmail: {label_name}" when the mailbox has no such label.
ApplyLabelResult apply_label(const GmailClient& client, const std::string& account_name,
                             const std::string& msg_id, const std::string& label_name);

// Runs a background re-label: best effort, logged, never throws. Re-labels of one sender run
// one change at a time, and one superseded by a later sort of that sender stops before its
// next change (the later one covers the sender's mail).
void retro_relabel_sender(const RetroRelabel& job);

// A sort into the category `keep_key` takes these labels off: every other configured category
// label the mailbox has (VIP and briefed are no categories).
std::vector<std::string> category_removal_ids(const Settings& settings,
                                              const std::map<std::string, std::string>& label_map,
                                              const std::string& keep_key);

// Confirms the sender of the account's stored message as a VIP (logged and skipped when the
// message has no stored sender).
void promote_sender_to_vip(const std::string& account_name, const std::string& msg_id);

// HTML character references decoded; nothing and "" stay as they are.
std::optional<std::string> unescape(const std::optional<std::string>& text);

} // namespace backend
