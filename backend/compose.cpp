#include "compose.h"

#include "accounts.h"
#include "classifier.h"
#include "errors.h"
#include "gmail_client.h"
#include "support/anthropic.h"
#include "support/text.h"

#include <algorithm>
#include <cctype>
#include <numeric>
#include <random>

using namespace support;

namespace backend {
namespace {

bool is_blank(std::string_view s) {
    return trim(s).empty();
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Paragraphs: the text split at every run of whitespace that holds two or more newlines.
std::vector<std::string> split_paragraphs(const std::string& text) {
    std::vector<std::string> pieces;
    size_t piece_start = 0;
    size_t i = 0;
    while (i < text.size()) {
        if (!is_ascii_space(text[i])) {
            ++i;
            continue;
        }
        size_t run_end = i;
        int newlines = 0;
        while (run_end < text.size() && is_ascii_space(text[run_end]))
            newlines += text[run_end++] == '\n';
        if (newlines >= 2) {
            pieces.push_back(text.substr(piece_start, i - piece_start));
            piece_start = run_end;
        }
        i = run_end;
    }
    pieces.push_back(text.substr(piece_start));
    return pieces;
}

// The generator of excerpt sampling: seeded from the system's entropy once per thread, so
// every draft sees another selection.
std::mt19937_64& sampling_rng() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return rng;
}

// Splits a header at the commas that separate addresses: commas inside a quoted display name
// or inside angle brackets belong to the entry.
std::vector<std::string> split_address_list(const std::string& header) {
    std::vector<std::string> out;
    std::string current;
    bool quoted = false;
    bool escaped = false;
    int angle = 0;
    for (char c : header) {
        if (escaped) {
            escaped = false;
        } else if (quoted && c == '\\') {
            escaped = true;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && c == '<') {
            ++angle;
        } else if (!quoted && c == '>' && angle > 0) {
            --angle;
        } else if (!quoted && angle == 0 && c == ',') {
            out.push_back(current);
            current.clear();
            continue;
        }
        current += c;
    }
    out.push_back(current);
    return out;
}

std::string configured_api_key() {
    // Held, not a reference into a temporary: a writer may drop the cached record meanwhile.
    const SettingsPtr settings = get_settings();
    const auto& key = settings->anthropic_api_key;
    if (!key || key->empty()) throw GenerationError(NO_API_KEY_MESSAGE);
    return *key;
}

std::string inbound_body_for_prompt(const std::string& body_text) {
    const std::string body = trim(body_text);
    if (body.empty()) return "(no body)";
    if (utf8_length(body) <= INBOUND_BODY_CHAR_CAP) return body;
    return utf8_prefix(body, INBOUND_BODY_CHAR_CAP) + "\n\u2026(truncated)";
}

std::string titled_part(const char* title, const std::string& text) {
    return std::string("\n## ") + title + "\n\n" + trim(text);
}

} // namespace

namespace detail {

const char* const SYSTEM_SCAFFOLD =
    "You write an email reply for the user.\n"
    "What you return is the finished body the user would send as it stands: not remarks about "
    "the email, not an outline, not advice on what might be said.\n"
    "You speak as the user, in the first person. Never address the user as \"you\": in this "
    "draft you are the user.\n"
    "Return the body and nothing else: no subject line, no header lines, no quotation of the "
    "incoming email, no introductory sentence.\n"
    "Format: Plain text. No markdown. No HTML.\n"
    "Take the user's voice from the persona, the rules and the example excerpts.\n"
    "When the incoming email asks for facts you cannot know, write a brief acknowledgement that "
    "promises an answer later, and make nothing up.\n"
    "When the user gave instructions for this draft, follow them.\n";

const char* const DEFAULT_DRAFT_INSTRUCTIONS =
    "The user gave no brief for this one. Write the reply that fits best, in the user's voice: "
    "answer a question, accept a request or put it off politely, and acknowledge information "
    "briefly. Make the reply about as long as the incoming email warrants. Write the reply "
    "itself, not a summary of the incoming email and not a description of a possible answer.";

std::string build_reply_subject(const std::string& original_subject) {
    std::string subject = trim(original_subject);
    if (subject.empty()) subject = "(no subject)";
    // Already a reply or a forward: "re", "fw" or "fwd", optional blanks, then a colon.
    size_t i = 0;
    while (i < subject.size() && is_ascii_space(subject[i]))
        ++i;
    size_t letters = i;
    while (letters < subject.size() && std::isalpha(static_cast<unsigned char>(subject[letters])))
        ++letters;
    const std::string word = to_lower_ascii(subject.substr(i, letters - i));
    size_t after = letters;
    while (after < subject.size() && is_ascii_space(subject[after]))
        ++after;
    const bool prefixed = (word == "re" || word == "fw" || word == "fwd") &&
                          after < subject.size() && subject[after] == ':';
    return prefixed ? subject : "Re: " + subject;
}

std::string build_references(const std::string& prior_references, const std::string& message_id) {
    std::vector<std::string> ids;
    size_t i = 0;
    while (i < prior_references.size()) {
        while (i < prior_references.size() && is_ascii_space(prior_references[i]))
            ++i;
        size_t end = i;
        while (end < prior_references.size() && !is_ascii_space(prior_references[end]))
            ++end;
        if (end > i) ids.push_back(prior_references.substr(i, end - i));
        i = end;
    }
    const std::string id = trim(message_id);
    if (!id.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    std::string out;
    for (const auto& token : ids)
        out += (out.empty() ? "" : " ") + token;
    return out;
}

std::vector<std::string> parse_cc(const std::string& cc_header) {
    std::vector<std::string> out;
    if (cc_header.empty()) return out;
    for (const auto& piece : split_address_list(cc_header)) {
        const std::string address = parse_sender(trim(piece)).second;
        if (!address.empty()) out.push_back(address);
    }
    return out;
}

std::vector<std::string> sample_excerpts(const std::string& examples_md, size_t k) {
    if (is_blank(examples_md)) return {};
    std::vector<std::string> pieces;
    for (const auto& raw : split_paragraphs(examples_md)) {
        std::string piece = trim(raw);
        if (piece.empty() || piece.rfind("# ", 0) == 0) continue;
        pieces.push_back(std::move(piece));
    }
    if (pieces.size() <= k) return pieces;
    // k distinct paragraphs in the order drawn (a partial shuffle of the indices).
    std::vector<size_t> order(pieces.size());
    std::iota(order.begin(), order.end(), size_t{0});
    auto& rng = sampling_rng();
    std::vector<std::string> out;
    for (size_t i = 0; i < k; ++i) {
        std::uniform_int_distribution<size_t> pick(i, order.size() - 1);
        std::swap(order[i], order[pick(rng)]);
        out.push_back(pieces[order[i]]);
    }
    return out;
}

std::vector<std::string> render_examples_section(const VoiceProfile& profile) {
    const auto own = sample_excerpts(profile.examples_md, EXAMPLES_PER_DRAFT);
    const auto core = sample_excerpts(profile.core_examples_md, CORE_EXAMPLES_PER_DRAFT);
    if (own.empty() && core.empty()) return {};
    std::vector<std::string> lines = {
        "The excerpts below are emails the user wrote. Copy their rhythm, their closing and their "
        "degree of formality, not their content.\n"};
    const auto add_block = [&lines](const char* heading, const char* tag,
                                    const std::vector<std::string>& excerpts) {
        if (excerpts.empty()) return;
        lines.emplace_back(heading);
        for (size_t i = 0; i < excerpts.size(); ++i)
            lines.push_back(std::string("--- EXAMPLE ") + tag + std::to_string(i + 1) + " ---\n" +
                            trim(excerpts[i]) + "\n");
    };
    add_block("Recent voice (this account):", "A", own);
    add_block("Core voice (deeper baseline across accounts):", "C", core);
    lines.emplace_back("--- END EXAMPLES ---\n");
    return lines;
}

std::string assemble_system_prompt(const VoiceProfile& profile) {
    std::vector<std::string> parts = {SYSTEM_SCAFFOLD};
    if (!is_blank(profile.persona_md)) parts.push_back(titled_part("PERSONA", profile.persona_md));
    if (!is_blank(profile.rules_md)) parts.push_back(titled_part("RULES", profile.rules_md));
    return join_lines(parts);
}

std::string assemble_user_prompt(const VoiceProfile& profile, const std::string& sender_name,
                                 const std::string& sender_email, const std::string& subject,
                                 const std::string& body_text,
                                 const std::optional<std::string>& instructions) {
    std::vector<std::string> lines = render_examples_section(profile);
    const bool briefed = instructions && !is_blank(*instructions);
    const std::vector<std::string> rest = {
        "Inbound email to reply to:",
        "From: " + sender_name + " <" + sender_email + ">",
        "Subject: " + subject,
        "Body:",
        inbound_body_for_prompt(body_text),
        "",
        "User's instructions for this specific draft:",
        briefed ? trim(*instructions) : std::string(DEFAULT_DRAFT_INSTRUCTIONS),
        "",
        "Draft the reply now. Output ONLY the reply body, in first person, ready to send.",
    };
    lines.insert(lines.end(), rest.begin(), rest.end());
    return join_lines(lines);
}

std::string assemble_new_email_prompt(const VoiceProfile& profile, const std::string& to,
                                      const std::string& subject, const std::string& instructions) {
    std::vector<std::string> lines = render_examples_section(profile);
    const std::vector<std::string> rest = {
        "Draft a brand-new email (not a reply).",
        "To: " + to,
        "Subject: " + (is_blank(subject) ? std::string("(no subject yet)") : subject),
        "",
        "User's brief — what they want the email to say:",
        trim(instructions),
        "",
        "Write the body. Plain text only, no subject line, no headers.",
    };
    lines.insert(lines.end(), rest.begin(), rest.end());
    return join_lines(lines);
}

} // namespace detail

namespace {

std::string call_claude(const std::string& api_key, const std::string& system,
                        const std::string& user) {
    anthropic::ClientOptions options;
    options.api_key = api_key;
    const anthropic::Client client(std::move(options));
    const auto reply = client.create(
        anthropic::MessageRequest::single_turn(CLAUDE_MODEL, COMPOSE_MAX_TOKENS, system, user));
    std::string text = trim(reply.text());
    if (text.empty()) throw GenerationError(EMPTY_DRAFT_MESSAGE);
    return text;
}

} // namespace

DraftResult draft_for(const AccountConfig& account, const std::string& msg_id,
                      const std::optional<std::string>& instructions) {
    const std::string api_key = configured_api_key();
    const auto client = get_account_manager()->get_client(account.name);
    const json raw = client->fetch_message(msg_id, "full");
    const ParsedMessage inbound = client->parse_message(raw);

    const json& payload = raw.contains("payload") ? raw["payload"] : json::object();
    const json headers =
        payload.is_object() && payload.contains("headers") ? payload["headers"] : json::array();
    const std::string message_id = get_header(headers, "Message-ID");

    DraftResult result;
    result.msg_id = inbound.msg_id;
    result.thread_id = inbound.thread_id;
    result.to = inbound.sender_email;
    result.cc = detail::parse_cc(get_header(headers, "Cc"));
    result.subject = detail::build_reply_subject(inbound.subject);
    result.in_reply_to = message_id;
    result.references = detail::build_references(get_header(headers, "References"), message_id);

    const VoiceProfile profile = load_voice_profile(account.name);
    result.draft_text =
        call_claude(api_key, detail::assemble_system_prompt(profile),
                    detail::assemble_user_prompt(profile, inbound.sender_name, inbound.sender_email,
                                                 inbound.subject, inbound.body_text, instructions));
    return result;
}

std::string draft_new(const AccountConfig& account, const std::string& to,
                      const std::string& subject, const std::string& instructions) {
    const std::string api_key = configured_api_key();
    if (is_blank(instructions)) throw InputError(BLANK_BRIEF_MESSAGE);
    const VoiceProfile profile = load_voice_profile(account.name);
    return call_claude(api_key, detail::assemble_system_prompt(profile),
                       detail::assemble_new_email_prompt(profile, to, subject, instructions));
}

} // namespace backend
