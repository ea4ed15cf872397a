#include "heuristic_classifier.h"

#include "classifier_regex.h"
#include "support/text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <utility>
#include <vector>

using namespace support;

namespace backend {
namespace {

// The expressions, exactly as the product defines them.
constexpr const char* ACTION_PATTERNS =
    R"(\b(can you|could you|please|let me know|RSVP|rsvp|deadline|due date|by (monday|tuesday|wednesday|thursday|friday|tomorrow|eod|cob)|urgent|asap|action required|response needed|reply|confirm|approval|awaiting|waiting for your|need your|follow.?up)\b)";
constexpr const char* AUTOMATED_SENDERS =
    R"((noreply|no.reply|donotreply|do.not.reply|notifications?|alerts?|updates?|mailer|bounce|postmaster|support|info|hello|team|news|newsletter|digest|promo|deals|offers|billing|invoice|receipt|shipping|tracking|order|confirm))";
constexpr const char* RECEIPT_RE =
    R"(\b(receipt|invoice|payment (received|confirm|due)|transaction|paid in full|amount (due|paid|charged)|your (statement|bill)|charge of|charged \$|thank you for (your )?(payment|purchase))\b)";
constexpr const char* ORDER_RE =
    R"(\b(order (confirm|placed|update|shipped|delivered|received)|shipped|out for delivery|tracking (number|update)|your (package|shipment|delivery|order)|arriving (on|today|tomorrow))\b)";
constexpr const char* PROMO_RE =
    R"((\b(\d{1,3})% off|\bsale\b|\bsave \$|\bdeal\b|\bdiscount\b|\bcoupon\b|\bpromo\b|\boffer (ends|expires)|\bbogo\b|\bspecial offer\b|\blimited[- ]time\b|\bclearance\b|\bblack friday\b|\bcyber monday\b|\bflash sale\b|\bexclusive offer\b))";
constexpr const char* NEWSLETTER_RE =
    R"(\b(weekly digest|monthly digest|newsletter|this week in|the daily|roundup|read more on|latest from|new from|posts? from|articles? you might|top stories|featured (post|article|read))\b)";
constexpr const char* NOTIFICATION_RE =
    R"(\b(security alert|sign[- ]in (alert|notification)|new (login|sign-in|device)|password (reset|changed)|verification code|2fa|two[- ]factor|account (alert|notification|activity)|new (comment|reply|mention|message|like|follower)|reminder:|appointment (reminder|confirm)|calendar (invite|reminder)|status update)\b)";

constexpr size_t BODY_CHARS_EXAMINED = 500;

// The expressions searched over the message text.
enum Family : uint8_t { ACTION, RECEIPT, ORDER, PROMO, NEWSLETTER, NOTIFICATION, FAMILY_COUNT };
constexpr const char* FAMILY_PATTERNS[FAMILY_COUNT] = {
    ACTION_PATTERNS, RECEIPT_RE, ORDER_RE, PROMO_RE, NEWSLETTER_RE, NOTIFICATION_RE};

// Searching seven expressions over every message costs microseconds each, so one pass over the
// text first finds where a match can start: every alternative of these expressions begins, at
// a word boundary, with the literal below (lower case; letter case is ignored). PCRE2 then
// tries the expression anchored at those places only, so every verdict is still the
// expression's own. The one alternative without a leading literal, `\b(\d{1,3})% off`, is
// found through its "% off".
struct Keyword {
    std::string_view text;
    Family family;
};
constexpr Keyword KEYWORDS[] = {
    {"can you", ACTION},
    {"could you", ACTION},
    {"please", ACTION},
    {"let me know", ACTION},
    {"rsvp", ACTION},
    {"deadline", ACTION},
    {"due date", ACTION},
    {"by ", ACTION},
    {"urgent", ACTION},
    {"asap", ACTION},
    {"action required", ACTION},
    {"response needed", ACTION},
    {"reply", ACTION},
    {"confirm", ACTION},
    {"approval", ACTION},
    {"awaiting", ACTION},
    {"waiting for your", ACTION},
    {"need your", ACTION},
    {"follow", ACTION},

    {"receipt", RECEIPT},
    {"invoice", RECEIPT},
    {"payment ", RECEIPT},
    {"transaction", RECEIPT},
    {"paid in full", RECEIPT},
    {"amount ", RECEIPT},
    {"your ", RECEIPT},
    {"charge of", RECEIPT},
    {"charged $", RECEIPT},
    {"thank you for ", RECEIPT},

    {"order ", ORDER},
    {"shipped", ORDER},
    {"out for delivery", ORDER},
    {"tracking ", ORDER},
    {"your ", ORDER},
    {"arriving ", ORDER},

    {"sale", PROMO},
    {"save $", PROMO},
    {"deal", PROMO},
    {"discount", PROMO},
    {"coupon", PROMO},
    {"promo", PROMO},
    {"offer ", PROMO},
    {"bogo", PROMO},
    {"special offer", PROMO},
    {"limited", PROMO},
    {"clearance", PROMO},
    {"black friday", PROMO},
    {"cyber monday", PROMO},
    {"flash sale", PROMO},
    {"exclusive offer", PROMO},

    {"weekly digest", NEWSLETTER},
    {"monthly digest", NEWSLETTER},
    {"newsletter", NEWSLETTER},
    {"this week in", NEWSLETTER},
    {"the daily", NEWSLETTER},
    {"roundup", NEWSLETTER},
    {"read more on", NEWSLETTER},
    {"latest from", NEWSLETTER},
    {"new from", NEWSLETTER},
    {"post", NEWSLETTER},
    {"article", NEWSLETTER},
    {"top stories", NEWSLETTER},
    {"featured ", NEWSLETTER},

    {"security alert", NOTIFICATION},
    {"sign", NOTIFICATION},
    {"new ", NOTIFICATION},
    {"password ", NOTIFICATION},
    {"verification code", NOTIFICATION},
    {"2fa", NOTIFICATION},
    {"two", NOTIFICATION},
    {"account ", NOTIFICATION},
    {"reminder:", NOTIFICATION},
    {"appointment ", NOTIFICATION},
    {"calendar ", NOTIFICATION},
    {"status update", NOTIFICATION},
};

// At most three digits of at most four bytes each precede "% off".
constexpr size_t PERCENT_LOOKBACK_BYTES = 12;

constexpr size_t TWO_LETTER_KEYS = 128 * 128;

size_t two_letter_key(unsigned char first, unsigned char second) {
    return first * 128u + second;
}

struct Expressions {
    CompiledRegex automated{AUTOMATED_SENDERS};
    std::array<std::optional<CompiledRegex>, FAMILY_COUNT> search;
    std::array<std::optional<CompiledRegex>, FAMILY_COUNT> anchored;
    // Keywords by their first two characters (lower case): those of key k are
    // keyword_order[first_keyword[k] .. first_keyword[k + 1]).
    std::vector<uint16_t> first_keyword = std::vector<uint16_t>(TWO_LETTER_KEYS + 1, 0);
    std::vector<uint8_t> keyword_order;

    Expressions() {
        for (int f = 0; f < FAMILY_COUNT; ++f) {
            search[f].emplace(FAMILY_PATTERNS[f]);
            anchored[f].emplace(FAMILY_PATTERNS[f], /*caseless=*/true, /*anchored=*/true);
        }
        std::vector<std::vector<uint8_t>> by_key(TWO_LETTER_KEYS);
        for (size_t k = 0; k < std::size(KEYWORDS); ++k) {
            const auto& text = KEYWORDS[k].text;
            by_key[two_letter_key(static_cast<unsigned char>(text[0]),
                                  static_cast<unsigned char>(text[1]))]
                .push_back(static_cast<uint8_t>(k));
        }
        for (size_t key = 0; key < TWO_LETTER_KEYS; ++key) {
            first_keyword[key] = static_cast<uint16_t>(keyword_order.size());
            keyword_order.insert(keyword_order.end(), by_key[key].begin(), by_key[key].end());
        }
        first_keyword[TWO_LETTER_KEYS] = static_cast<uint16_t>(keyword_order.size());
    }
};

// Compiled on first use, once per process.
const Expressions& expressions() {
    static const Expressions e;
    return e;
}

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}
bool starts_with_caseless(std::string_view text, size_t at, std::string_view lower_keyword) {
    if (text.size() - at < lower_keyword.size()) return false;
    for (size_t j = 0; j < lower_keyword.size(); ++j)
        if (ascii_lower(text[at + j]) != lower_keyword[j]) return false;
    return true;
}

// Where matches of the wanted families can start, or `exhaustive` when the text holds one of
// the two characters that match an ASCII letter only without regard to case (KELVIN SIGN for
// k, LONG S for s): the keyword pass cannot see those, so every expression searches the text.
struct Candidates {
    bool exhaustive = false;
    std::array<std::vector<uint32_t>, FAMILY_COUNT> starts;
};

enum ByteClass : uint8_t { OTHER, WORD, NON_ASCII };

constexpr std::array<uint8_t, 256> byte_classes() {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c)
        t[c] = c >= 0x80 ? NON_ASCII
               : ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_')
                   ? WORD
                   : OTHER;
    return t;
}
constexpr std::array<uint8_t, 256> BYTE_CLASS = byte_classes();

void find_candidates(std::string_view text, unsigned family_mask, Candidates& out) {
    const Expressions& e = expressions();
    out.exhaustive = false;
    for (auto& s : out.starts)
        s.clear();
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const auto c = static_cast<unsigned char>(text[i]);
        const uint8_t cls = BYTE_CLASS[c];
        if (cls == WORD) {
            // A word starts here: the byte before, if any, is not an ASCII word character (a
            // character of another script may be a letter, so any start after one counts).
            if (i + 1 < n && static_cast<unsigned char>(text[i + 1]) < 0x80) {
                const size_t key =
                    two_letter_key(static_cast<unsigned char>(ascii_lower(static_cast<char>(c))),
                                   static_cast<unsigned char>(ascii_lower(text[i + 1])));
                for (size_t k = e.first_keyword[key]; k < e.first_keyword[key + 1]; ++k) {
                    const Keyword& kw = KEYWORDS[e.keyword_order[k]];
                    if ((family_mask >> kw.family) & 1u && starts_with_caseless(text, i, kw.text)) {
                        auto& starts = out.starts[kw.family];
                        if (starts.empty() || starts.back() != i)
                            starts.push_back(static_cast<uint32_t>(i));
                    }
                }
            }
            while (++i < n && BYTE_CLASS[static_cast<unsigned char>(text[i])] == WORD) {
            }
            continue;
        }
        if (cls == NON_ASCII) {
            if ((c == 0xE2 && text.substr(i, 3) == "\xE2\x84\xAA") ||
                (c == 0xC5 && text.substr(i, 2) == "\xC5\xBF")) {
                out.exhaustive = true;
                return;
            }
        } else if (c == '%' && (family_mask >> PROMO) & 1u &&
                   starts_with_caseless(text, i, "% off")) {
            for (size_t at = i > PERCENT_LOOKBACK_BYTES ? i - PERCENT_LOOKBACK_BYTES : 0; at < i;
                 ++at)
                if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) // a character boundary
                    out.starts[PROMO].push_back(static_cast<uint32_t>(at));
        }
        ++i;
    }
}

bool family_matches(Family f, std::string_view text, const Candidates& candidates) {
    const Expressions& e = expressions();
    if (candidates.exhaustive) return e.search[f]->search(text);
    for (uint32_t at : candidates.starts[f])
        if (e.anchored[f]->search(text, at)) return true;
    return false;
}

// Candidates are reused between messages of a thread, so that the pass allocates nothing.
Candidates& scratch() {
    thread_local Candidates c;
    return c;
}

// Counting the byte '?' counts matches of `\?`: it never occurs inside a UTF-8 sequence.
bool two_question_marks(std::string_view text) {
    return std::count(text.begin(), text.end(), '?') >= 2;
}

bool action_signal_in(std::string_view valid_text) {
    Candidates& c = scratch();
    find_candidates(valid_text, 1u << ACTION, c);
    return family_matches(ACTION, valid_text, c) || two_question_marks(valid_text);
}

struct Bucket {
    Family family;
    const char* category;
    const char* reason;
};

constexpr Bucket BUCKETS[] = {
    {RECEIPT, CATEGORY_RECEIPTS, "Receipt/invoice language"},
    {ORDER, CATEGORY_ORDERS, "Order/shipping language"},
    {PROMO, CATEGORY_PROMOTIONS, "Sale/discount language"},
    {NEWSLETTER, CATEGORY_NEWSLETTERS, "Newsletter/digest language"},
    {NOTIFICATION, CATEGORY_NOTIFICATIONS, "Account/security alert"},
};

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 ||
           c == 0x202f || c == 0x205f || c == 0x3000;
}

// Words of a display name split on any white space, as (count, the trimmed name).
std::pair<size_t, std::string_view> split_name(std::string_view valid) {
    size_t words = 0, first = valid.size(), last = 0;
    bool in_word = false;
    for (size_t i = 0; i < valid.size();) {
        const auto c = static_cast<unsigned char>(valid[i]);
        size_t len = 1;
        char32_t cp = c;
        if (c >= 0x80) { // valid UTF-8 here: the lead byte gives the length
            len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
            cp = utf8_decode(valid.substr(i, len))[0];
        }
        if (is_unicode_space(cp)) {
            in_word = false;
        } else {
            if (!in_word) ++words;
            in_word = true;
            first = std::min(first, i);
            last = i + len;
        }
        i += len;
    }
    if (words == 0) return {0, {}};
    return {words, valid.substr(first, last - first)};
}

std::optional<std::string> preserved_key(const std::set<std::string>& existing) {
    if (existing.empty()) return std::nullopt;
    for (std::string_view key : PRESERVABLE_KEYS)
        if (existing.count(std::string(key))) return std::string(key);
    return std::nullopt;
}

// The text the heuristics examine: the subject, a space, the snippet, a space and the first
// 500 characters of the body; valid UTF-8 (invalid sequences replaced), built in `buffer`.
std::string_view combined_valid_text(const EmailToClassify& email, std::string& buffer) {
    std::string storage;
    bool body_valid = true;
    const std::string_view body =
        utf8_prefix_view(email.body_text, BODY_CHARS_EXAMINED, storage, body_valid);
    buffer.clear();
    buffer.reserve(email.subject.size() + email.snippet.size() + body.size() + 2);
    buffer.append(email.subject).append(" ").append(email.snippet).append(" ").append(body);
    if (body_valid && is_valid_utf8(email.subject) && is_valid_utf8(email.snippet)) return buffer;
    buffer = utf8_sanitize(buffer);
    return buffer;
}

} // namespace

bool looks_like_real_person(std::string_view name, std::string_view email) {
    const auto& re = expressions().automated;
    std::string local_storage, name_storage;
    const std::string_view local = email.substr(0, email.find('@'));
    if (re.search(valid_utf8_view(local, local_storage))) return false;
    const auto [words, trimmed] = split_name(valid_utf8_view(name, name_storage));
    if (words >= 2) return true;
    return words == 1 && !re.search(trimmed);
}

bool detail::has_action_signal(std::string_view text) {
    std::string storage;
    return action_signal_in(valid_utf8_view(text, storage));
}

Classification HeuristicClassifier::classify_one(const EmailToClassify& email) const {
    auto verdict = [&](std::string category, std::string reason) {
        return Classification{email.msg_id, std::move(category), std::move(reason), "heuristic"};
    };
    if (auto key = preserved_key(email.existing_label_keys))
        return verdict(*key, "Preserving existing " + *key + " label");

    thread_local std::string buffer;
    const std::string_view text = combined_valid_text(email, buffer);

    if (looks_like_real_person(email.sender_name, email.sender_email)) {
        if (action_signal_in(text))
            return verdict(CATEGORY_ACTION_NEEDED, "Action language detected from human sender");
        return verdict(CATEGORY_PERSONAL, "Real human sender, no action signal");
    }
    Candidates& candidates = scratch();
    unsigned mask = 0;
    for (const Bucket& b : BUCKETS)
        mask |= 1u << b.family;
    find_candidates(text, mask, candidates);
    for (const Bucket& b : BUCKETS)
        if (family_matches(b.family, text, candidates)) return verdict(b.category, b.reason);
    return verdict(CATEGORY_NOISE, "Automated sender, no specific bucket signal");
}

std::vector<Classification>
HeuristicClassifier::classify(const std::vector<EmailToClassify>& emails) const {
    std::vector<Classification> out;
    out.reserve(emails.size());
    for (const auto& email : emails)
        out.push_back(classify_one(email));
    return out;
}

bool detail::matches_by_search(int family, std::string_view text) {
    std::string storage;
    return expressions()
        .search.at(static_cast<size_t>(family))
        ->search(valid_utf8_view(text, storage));
}

bool detail::matches_by_keywords(int family, std::string_view text) {
    std::string storage;
    const std::string_view valid = valid_utf8_view(text, storage);
    Candidates c;
    find_candidates(valid, 1u << family, c);
    return family_matches(static_cast<Family>(family), valid, c);
}

} // namespace backend
