#pragma once
// Outgoing mail: a reply sent into its conversation, a fresh e-mail, the pending drafts the
// briefing wrote (sent at most once each, even when two sends race), and the auto-draft rules
// that decide which inbound mail gets one.
#include "config.h"
#include "database.h"
#include "support/timeutil.h"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace backend {

// At most this many pending drafts are listed.
inline constexpr int PENDING_DRAFT_LIST_LIMIT = 50;
// A draft taken for sending longer ago than this was cut short (the app stopped in the middle
// of the send): it may or may not have reached Gmail, so it waits for the user's decision.
inline constexpr std::chrono::minutes STUCK_SEND_AFTER{5};

// A refusal of an outgoing-mail action, by kind; `what()` is the text for the user.
class OutgoingError : public std::runtime_error {
  public:
    enum class Kind { BadRequest, NotFound, Conflict, Unprocessable, SendFailed };
    OutgoingError(Kind kind, const std::string& message)
        : std::runtime_error(message), kind(kind) {}
    Kind kind;
};

struct SentReply {
    std::string sent_msg_id, thread_id, to;
};
// Sends `body_text` (unchanged) as a reply to message `msg_id`, threaded from the message's own
// headers in Gmail; `subject` and `to_override` replace the derived ones when non-empty.
// Throws OutgoingError (blank body, no recipient, Gmail refusing the send), AccountAuthError
// and, for the fetch of the message, what the Gmail client throws.
SentReply send_reply_to_message(const AccountConfig& account, const std::string& msg_id,
                                const std::string& body_text,
                                const std::optional<std::string>& subject,
                                const std::optional<std::string>& to_override);

struct SentEmail {
    std::string sent_msg_id, to;
};
// Throws OutgoingError(SendFailed) when Gmail does not take it, AccountAuthError.
SentEmail send_new_email(const AccountConfig& account, const std::string& to,
                         const std::string& subject, const std::string& body_text);

// A pending draft for the dashboard: the row, and whether its send was cut short.
bool needs_attention(const PendingDraft& draft, support::TimePoint now = support::utc_now());
// The account's drafts waiting for the user ("pending", and "sending" ones), newest first.
std::vector<PendingDraft> pending_drafts_of(const std::string& account_name);

struct DraftOutcome {
    long long id = 0;
    std::string status;
    std::optional<std::string> sent_msg_id;
    std::string detail;
};
// Sends the draft (with the user's edited text when given and non-blank) and marks it sent.
// The draft is claimed first, so that of two simultaneous sends only one reaches Gmail; a send
// Gmail refuses returns it to the queue with the error. Throws OutgoingError, AccountAuthError.
DraftOutcome send_pending_draft(const AccountConfig& account, long long draft_id,
                                const std::optional<std::string>& body_text);
DraftOutcome discard_pending_draft(const std::string& account_name, long long draft_id);
// A draft whose send was cut short goes back to the queue once the user found it unsent.
DraftOutcome release_stuck_draft(const std::string& account_name, long long draft_id);

// Creates the rule or sets `enabled` on the existing one. Throws KeyLookupError for an unknown
// account, OutgoingError(BadRequest) for an empty value or an unknown category key.
AutoDraftRule save_auto_draft_rule(const std::string& account_name, const std::string& match_kind,
                                   const std::string& match_value, bool enabled);

} // namespace backend
