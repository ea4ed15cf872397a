#pragma once
// The reply composer: one model call writes an e-mail body in the user's own voice, either a
// reply to a message in the mailbox (with everything needed to thread it) or a fresh e-mail
// from a short brief. It sends nothing and stores nothing.
#include "config.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace backend {

// Characters of the inbound body shown to the model.
inline constexpr size_t INBOUND_BODY_CHAR_CAP = 3000;
// Excerpts sampled per draft from the account's own examples and from the primary voice's.
inline constexpr size_t EXAMPLES_PER_DRAFT = 3;
inline constexpr size_t CORE_EXAMPLES_PER_DRAFT = 2;
inline constexpr int COMPOSE_MAX_TOKENS = 1200;

inline constexpr const char* NO_API_KEY_MESSAGE = "ANTHROPIC_API_KEY not set — cannot draft.";
inline constexpr const char* EMPTY_DRAFT_MESSAGE = "Claude returned an empty draft.";
inline constexpr const char* BLANK_BRIEF_MESSAGE = "instructions required for fresh compose";

// What a caller needs to show a drafted reply and send it into the inbound's conversation.
struct DraftResult {
    std::string msg_id;
    std::string thread_id;
    std::string to; // the inbound sender's address, lower case
    std::vector<std::string> cc;
    std::string subject;
    std::string draft_text;
    std::string in_reply_to; // the inbound's Message-ID, "" when it had none
    std::string references;
};

// Drafts a reply to message `msg_id` of the account. Throws GenerationError (no key, empty
// answer); credential, Gmail and Anthropic errors pass through unchanged.
DraftResult draft_for(const AccountConfig& account, const std::string& msg_id,
                      const std::optional<std::string>& instructions = std::nullopt);

// Drafts the body of a fresh e-mail. Throws GenerationError, and InputError for a blank brief.
std::string draft_new(const AccountConfig& account, const std::string& to,
                      const std::string& subject, const std::string& instructions);

// Internal pieces of the composer, exposed for its tests.
namespace detail {

// "Re: " in front unless the subject already starts with Re:, Fw: or Fwd: (any case).
std::string build_reply_subject(const std::string& original_subject);
// The prior chain's ids with the Message-ID appended when new, separated by single blanks.
std::string build_references(const std::string& prior_references, const std::string& message_id);
// The lower-cased addresses of a Cc header, in header order.
std::vector<std::string> parse_cc(const std::string& cc_header);

extern const char* const SYSTEM_SCAFFOLD;
extern const char* const DEFAULT_DRAFT_INSTRUCTIONS;

std::string assemble_system_prompt(const VoiceProfile& profile);
std::string assemble_user_prompt(const VoiceProfile& profile, const std::string& sender_name,
                                 const std::string& sender_email, const std::string& subject,
                                 const std::string& body_text,
                                 const std::optional<std::string>& instructions);
std::string assemble_new_email_prompt(const VoiceProfile& profile, const std::string& to,
                                      const std::string& subject, const std::string& instructions);
// The lines of the example excerpts block; none when both example layers are empty.
std::vector<std::string> render_examples_section(const VoiceProfile& profile);
// Up to `k` paragraphs of an examples file: all in file order when there are at most `k`, else
// `k` distinct ones drawn at random. Level-one headings never appear.
std::vector<std::string> sample_excerpts(const std::string& examples_md, size_t k);

} // namespace detail

} // namespace backend
