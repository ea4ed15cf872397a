#pragma once
// What a briefing run gathers besides the new mail, and how it speaks: sent threads still
// waiting for an answer, frequent senders worth a VIP mark, counts of auto-sorted mail, the
// butler's summary paragraph, and the texts of the per-account and combined pushes.
#include "briefing.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace backend {

inline constexpr int VIP_SURFACE_THRESHOLD = 3;
inline constexpr size_t PUSH_HEADLINE_COUNT = 5;
inline constexpr size_t PUSH_SUBJECT_CHARS = 60;
inline constexpr size_t SUMMARY_BODY_CHAR_CAP = 200;
inline constexpr int SUMMARY_MAX_TOKENS = 500;
inline constexpr int FOLLOW_UP_DAYS = 5;
inline constexpr int FOLLOW_UP_CAP = 10;
inline constexpr int FOLLOW_UP_SENT_SAMPLE = 50;
inline constexpr int VIP_SAMPLE_DAYS = 30;
inline constexpr int VIP_SAMPLE_SIZE = 100;
inline constexpr int VIP_TOP_N = 5;

extern const char* const SUMMARY_SYSTEM_PROMPT;

// Sent threads of the last days whose latest message is the user's own; labels each found
// thread with `follow_up_label_id` when one is given.
std::vector<FollowUpRow> find_follow_ups(const GmailClient& client,
                                         const std::string& account_email,
                                         const std::optional<std::string>& follow_up_label_id,
                                         int days_back = FOLLOW_UP_DAYS, int cap = FOLLOW_UP_CAP);

// Real-person senders of recent inbox mail with at least `threshold` messages, on no VIP list.
std::vector<VIPCandidate>
find_potential_vips(const GmailClient& client, const std::set<std::string>& confirmed_vips,
                    const std::set<std::string>& snoozed_vips, int sample_size = VIP_SAMPLE_SIZE,
                    int threshold = VIP_SURFACE_THRESHOLD, int top_n = VIP_TOP_N,
                    const std::map<std::string, std::string>& known_from = {});

// Gmail's estimate of the mail under each auto-sorted label since yesterday (0 for a label
// missing on the account or whose count failed). `label_map` is label name -> id.
std::map<std::string, long long>
collect_label_stats(const GmailClient& client, const std::map<std::string, std::string>& label_map,
                    const std::set<std::string>& auto_sorted_keys, const Settings& settings);

// The butler's paragraph, or nothing (no key, or any failure). Never throws.
std::optional<std::string>
generate_summary(const std::vector<ParsedMessage>& parsed,
                 const std::map<std::string, Classification>& classifications,
                 const std::vector<FollowUpRow>& follow_ups, LocalDateTime generated_at) noexcept;

// Up to five trimmed subjects of the important rows, then the action rows, each shortened to
// 60 characters with an ellipsis.
std::vector<std::string> collect_headline_subjects(const std::vector<DigestRow>& important,
                                                   const std::vector<DigestRow>& action_items);

// The per-account push for one digest; true when ntfy accepted it.
bool send_briefing_notification(const AccountConfig& account, const DigestData& data) noexcept;

// One push over the results of several runs (failed ones included); true when ntfy accepted
// it. An empty list sends nothing.
bool send_combined_notification(const std::vector<BriefingResult>& results) noexcept;

// The texts of a push, as the two functions above send them.
struct PushText {
    std::string title;
    std::string message;
    std::string priority;
    std::string click;
};

// Internal pieces of the insights, exposed for their tests.
namespace detail {

// The summary when nothing needs the user's attention; written without a model call.
extern const char* const EMPTY_INBOX_LINE;

// The user message of the summary call.
std::string build_summary_prompt(const std::vector<ParsedMessage>& parsed,
                                 const std::map<std::string, Classification>& classifications,
                                 const std::vector<FollowUpRow>& follow_ups,
                                 LocalDateTime generated_at);

PushText briefing_push_text(const AccountConfig& account, const DigestData& data,
                            const std::string& site_url);
PushText combined_push_text(const std::vector<BriefingResult>& results,
                            const std::string& site_url);

} // namespace detail

} // namespace backend
