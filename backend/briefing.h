#pragma once
// The briefing run: one daily pass over one account. It classifies and labels the unread
// mail of the last day, records every verdict, queues auto-drafts, gathers the insights,
// mails the digest to the account itself and pushes a summary to the phone.
#include "classifier.h"
#include "config.h"
#include "digest.h"
#include "gmail_client.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace backend {

// Hours of unread mail a run covers, and the most messages it fetches.
inline constexpr int UNREAD_WINDOW_HOURS = 24;
inline constexpr int UNREAD_FETCH_CAP = 200;
// Digest rows carry the snippet cut to this many characters; pending drafts to the second.
inline constexpr size_t SNIPPET_LIMIT = 140;
inline constexpr size_t DRAFT_SNIPPET_LIMIT = 500;

// Category -> the label key whose Gmail label marks it. "other" has no label.
extern const std::map<std::string, std::string, std::less<>> CATEGORY_TO_LABEL_KEY;

// Records one verdict on the message's row and marks it briefed: the one shape of the records
// the briefing and the backlog sweep write.
void record_verdict(const std::string& account_name, const ParsedMessage& msg,
                    const Classification& verdict);

// The outcome of one run.
struct BriefingResult {
    std::string account_name;
    int messages_processed = 0;
    int action_needed = 0;
    int personal = 0;
    int follow_ups = 0;
    int important = 0;
    bool digest_sent = false;
    bool notification_sent = false;
    std::optional<std::string> summary;
    std::optional<std::string> error; // nothing for a clean run
    std::vector<std::string> headline_subjects;
};

// Runs the briefing of one account. `triggered_by` is "manual" or "scheduled". Without
// `notify_per_account` the caller sends one combined push instead. An authorisation failure
// comes back as a result with `error` set; any other failure finishes the run row with the
// error and is rethrown.
BriefingResult run_briefing(const AccountConfig& account,
                            const std::string& triggered_by = "manual",
                            bool notify_per_account = true);

namespace detail {
// Gmail calls a run keeps in flight at once (fetching, labelling); 1 runs them one after
// another. The quota pacer of the Gmail client keeps any number within Gmail's limit.
inline constexpr int DEFAULT_BRIEFING_CONCURRENCY = 12;
// Returns the previous value.
int set_briefing_concurrency(int calls_in_flight);
int briefing_concurrency();
} // namespace detail

} // namespace backend
