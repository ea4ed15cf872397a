#include "drafts.h"

#include "accounts.h"
#include "compose.h"
#include "errors.h"
#include "gmail_client.h"
#include "support/logging.h"
#include "support/text.h"

using namespace support;

namespace backend {
namespace {

Logger log_("backend.main");

using Kind = OutgoingError::Kind;

std::string header_of(const json& message, const std::string& name) {
    const auto payload = message.find("payload");
    if (payload == message.end() || !payload->is_object()) return "";
    const auto headers = payload->find("headers");
    return headers == payload->end() ? "" : get_header(*headers, name);
}

// Sends through Gmail; any failure of the send itself is the user's "Gmail send failed".
template <typename Send> std::string gmail_send(Send&& send) {
    try {
        return send();
    } catch (const AccountAuthError&) {
        throw;
    } catch (const std::exception& e) {
        throw OutgoingError(Kind::SendFailed, std::string("Gmail send failed: ") + e.what());
    }
}

PendingDraft draft_of_account(const std::string& account_name, long long draft_id) {
    auto draft = get_pending_draft(draft_id);
    if (!draft || draft->account_name != account_name)
        throw OutgoingError(Kind::NotFound,
                            "PendingDraft " + std::to_string(draft_id) + " not found");
    return *draft;
}

OutgoingError already(const PendingDraft& d) {
    return OutgoingError(Kind::Conflict,
                         "PendingDraft " + std::to_string(d.id) + " is already '" + d.status + "'");
}

} // namespace

SentReply send_reply_to_message(const AccountConfig& account, const std::string& msg_id,
                                const std::string& body_text,
                                const std::optional<std::string>& subject,
                                const std::optional<std::string>& to_override) {
    if (trim(body_text).empty()) throw OutgoingError(Kind::BadRequest, "body_text is empty");
    const auto client = get_account_manager()->get_client(account.name);
    const json inbound = client->fetch_message(msg_id, "metadata");

    const std::string message_id = header_of(inbound, "Message-ID");
    std::string inbound_subject = header_of(inbound, "Subject");
    if (inbound_subject.empty()) inbound_subject = "(no subject)";
    std::string to = to_override ? trim(*to_override) : "";
    if (to.empty()) to = parse_sender(header_of(inbound, "From")).second;
    if (to.empty())
        throw OutgoingError(Kind::Unprocessable,
                            "Could not resolve a To address from the original message.");
    const std::string reply_subject =
        subject && !subject->empty() ? *subject : detail::build_reply_subject(inbound_subject);
    const std::string references =
        detail::build_references(header_of(inbound, "References"), message_id);
    std::vector<std::string> cc;
    for (const auto& address : detail::parse_cc(header_of(inbound, "Cc")))
        if (!address.empty()) cc.push_back(address);
    const std::string thread_id = inbound.value("threadId", "");

    const std::string sent = gmail_send([&] {
        return client->send_reply(to, reply_subject, body_text, thread_id, message_id, references,
                                  cc);
    });
    log_.info("{}: reply to {} sent as {} in thread {}", account.name, msg_id, sent, thread_id);
    return {sent, thread_id, to};
}

SentEmail send_new_email(const AccountConfig& account, const std::string& to,
                         const std::string& subject, const std::string& body_text) {
    const auto client = get_account_manager()->get_client(account.name);
    const std::string recipient = trim(to);
    const std::string title = trim(subject).empty() ? "(no subject)" : trim(subject);
    const std::string sent =
        gmail_send([&] { return client->send_email(recipient, title, body_text); });
    log_.info("{}: new e-mail sent as {}", account.name, sent);
    return {sent, recipient};
}

bool needs_attention(const PendingDraft& draft, TimePoint now) {
    if (draft.status != "sending" || !draft.claimed_at) return false;
    const auto claimed = parse_db_timestamp(*draft.claimed_at);
    return !claimed || now - *claimed > STUCK_SEND_AFTER;
}

std::vector<PendingDraft> pending_drafts_of(const std::string& account_name) {
    return list_pending_drafts(account_name, {"pending", "sending"}, PENDING_DRAFT_LIST_LIMIT);
}

DraftOutcome send_pending_draft(const AccountConfig& account, long long draft_id,
                                const std::optional<std::string>& body_text) {
    const PendingDraft draft = draft_of_account(account.name, draft_id);
    if (draft.status != "pending") throw already(draft);
    const std::string body = body_text && !body_text->empty() ? *body_text : draft.draft_text;
    if (trim(body).empty()) throw OutgoingError(Kind::Unprocessable, "Draft body is empty");
    if (!draft.draft_to || draft.draft_to->empty())
        throw OutgoingError(Kind::Unprocessable, "Draft has no recipient");
    const auto client = get_account_manager()->get_client(account.name);

    // Only the caller that moves the row from "pending" to "sending" may send it.
    if (!claim_pending_draft(account.name, draft_id))
        throw already(draft_of_account(account.name, draft_id));
    std::string sent;
    try {
        sent = gmail_send([&] {
            return client->send_reply(
                *draft.draft_to,
                draft.draft_subject && !draft.draft_subject->empty() ? *draft.draft_subject
                                                                     : "(no subject)",
                body, draft.thread_id.value_or(""), draft.in_reply_to.value_or(""),
                draft.references.value_or(""));
        });
    } catch (const std::exception& e) {
        // The row keeps Gmail's own words; the answer says where they come from.
        std::string error = e.what();
        const std::string prefix = "Gmail send failed: ";
        if (error.rfind(prefix, 0) == 0) error.erase(0, prefix.size());
        release_pending_draft(draft_id, error);
        log_.warning("{}: pending draft {} not sent: {}", account.name, draft_id, error);
        throw;
    }
    mark_pending_draft_sent(draft_id, body, sent);
    log_.info("{}: pending draft {} sent as {}", account.name, draft_id, sent);
    return {draft_id, "sent", sent, "Sent to " + *draft.draft_to};
}

DraftOutcome discard_pending_draft(const std::string& account_name, long long draft_id) {
    const PendingDraft draft = draft_of_account(account_name, draft_id);
    // A draft whose send is under way is left to it; one whose send was cut short may go.
    const bool may_go = draft.status == "pending" || needs_attention(draft);
    if (!may_go || !discard_pending_draft(account_name, draft_id, {draft.status}))
        throw already(draft_of_account(account_name, draft_id));
    return {draft_id, "discarded", std::nullopt, "Discarded"};
}

DraftOutcome release_stuck_draft(const std::string& account_name, long long draft_id) {
    const PendingDraft draft = draft_of_account(account_name, draft_id);
    if (!needs_attention(draft))
        throw OutgoingError(Kind::Conflict, "PendingDraft " + std::to_string(draft_id) +
                                                " is not waiting for a decision");
    release_pending_draft(draft_id, std::nullopt);
    return {draft_id, "pending", std::nullopt, "Back in the queue"};
}

AutoDraftRule save_auto_draft_rule(const std::string& account_name, const std::string& match_kind,
                                   const std::string& match_value, bool enabled) {
    const SettingsPtr settings = get_settings();
    settings->account(account_name); // KeyLookupError "Unknown account: {name}"
    const std::string value =
        match_kind == "sender" ? to_lower_ascii(trim(match_value)) : trim(match_value);
    if (value.empty()) throw OutgoingError(Kind::BadRequest, "match_value is empty");
    if (match_kind == "category") {
        bool known = false;
        for (const auto& label : settings->labels)
            known = known || label.key == value;
        if (!known) throw OutgoingError(Kind::BadRequest, "Unknown category key: '" + value + "'");
    }
    return upsert_auto_draft_rule(account_name, match_kind, value, enabled);
}

} // namespace backend
