// The classifier finds where an expression can match with a keyword pass and then runs the
// expression anchored there; it must answer exactly as a plain search of the expression.
#include "heuristic_classifier.h"

#include "classifier_regex.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace backend;
using namespace support;

namespace {

// Every alternative of the expressions written out, and near misses.
const std::vector<std::string> PHRASES = {"can you",
                                          "could you",
                                          "please",
                                          "let me know",
                                          "RSVP",
                                          "deadline",
                                          "due date",
                                          "by monday",
                                          "by Friday",
                                          "by tomorrow",
                                          "by eod",
                                          "by COB",
                                          "by noon",
                                          "urgent",
                                          "asap",
                                          "action required",
                                          "response needed",
                                          "reply",
                                          "confirm",
                                          "approval",
                                          "awaiting",
                                          "waiting for your",
                                          "need your",
                                          "follow up",
                                          "follow-up",
                                          "followup",
                                          "follow\nup",
                                          "receipt",
                                          "invoice",
                                          "payment received",
                                          "payment confirm",
                                          "payment due",
                                          "payment sent",
                                          "transaction",
                                          "paid in full",
                                          "amount due",
                                          "amount paid",
                                          "amount charged",
                                          "your statement",
                                          "your bill",
                                          "charge of",
                                          "charged $",
                                          "charged €",
                                          "thank you for payment",
                                          "thank you for your purchase",
                                          "thank you for coming",
                                          "order confirm",
                                          "order placed",
                                          "order update",
                                          "order shipped",
                                          "order delivered",
                                          "order received",
                                          "shipped",
                                          "out for delivery",
                                          "tracking number",
                                          "tracking update",
                                          "your package",
                                          "your shipment",
                                          "your delivery",
                                          "your order",
                                          "arriving on",
                                          "arriving today",
                                          "arriving tomorrow",
                                          "arriving soon",
                                          "50% off",
                                          "5% OFF",
                                          "100% off",
                                          "1000% off",
                                          "５０% off",
                                          "٣% off",
                                          "% off",
                                          "sale",
                                          "save $",
                                          "deal",
                                          "discount",
                                          "coupon",
                                          "promo",
                                          "offer ends",
                                          "offer expires",
                                          "bogo",
                                          "special offer",
                                          "limited time",
                                          "limited-time",
                                          "clearance",
                                          "black friday",
                                          "cyber monday",
                                          "flash sale",
                                          "exclusive offer",
                                          "weekly digest",
                                          "monthly digest",
                                          "newsletter",
                                          "this week in",
                                          "the daily",
                                          "roundup",
                                          "read more on",
                                          "latest from",
                                          "new from",
                                          "post from",
                                          "posts from",
                                          "article you might",
                                          "articles you might",
                                          "top stories",
                                          "featured post",
                                          "featured article",
                                          "featured read",
                                          "security alert",
                                          "sign-in alert",
                                          "sign in notification",
                                          "new login",
                                          "new sign-in",
                                          "new device",
                                          "password reset",
                                          "password changed",
                                          "verification code",
                                          "2fa",
                                          "2FA",
                                          "two-factor",
                                          "two factor",
                                          "account alert",
                                          "account notification",
                                          "account activity",
                                          "new comment",
                                          "new reply",
                                          "new mention",
                                          "new message",
                                          "new like",
                                          "new follower",
                                          "reminder:",
                                          "Reminder:x",
                                          "appointment reminder",
                                          "appointment confirm",
                                          "calendar invite",
                                          "calendar reminder",
                                          "status update",
                                          "hello",
                                          "team",
                                          "unrelated",
                                          "words",
                                          "here"};

// Glue that makes or breaks word boundaries, including letters of other scripts, the two
// characters that match k and s without regard to case, and digits of other scripts.
const std::vector<std::string> GLUE = {" ", " ", " ", "\n",     "-",      ".", ",", "_",
                                       "x", "é", "—", "\u212A", "\u017F", "İ", "ı", "ǅ",
                                       ":", "$", "%", "7",      "٣",      "?", "’"};

std::string random_case(std::string s, std::mt19937& rng) {
    for (auto& c : s)
        if (c >= 'a' && c <= 'z' && rng() % 4 == 0) c = static_cast<char>(c - 32);
    return s;
}

} // namespace

TEST(HeuristicKeywordPass, AgreesWithAPlainSearchOfEveryExpression) {
    std::mt19937 rng(20260301);
    int matches[6] = {};
    for (int n = 0; n < 4000; ++n) {
        std::string text;
        const int pieces = 1 + static_cast<int>(rng() % 8);
        for (int p = 0; p < pieces; ++p) {
            text += GLUE[rng() % GLUE.size()];
            std::string phrase = random_case(PHRASES[rng() % PHRASES.size()], rng);
            if (rng() % 5 == 0) phrase.erase(phrase.size() - 1); // a near miss
            text += phrase;
        }
        if (rng() % 2) text += GLUE[rng() % GLUE.size()];
        for (int family = 0; family < 6; ++family) {
            const bool expected = detail::matches_by_search(family, text);
            ASSERT_EQ(detail::matches_by_keywords(family, text), expected)
                << "family " << family << " text: " << text;
            matches[family] += expected;
        }
    }
    for (int family = 0; family < 6; ++family)
        EXPECT_GT(matches[family], 100) << "family " << family;
}

TEST(HeuristicKeywordPass, LettersThatOnlyMatchWithoutRegardToCaseAreSeen) {
    // KELVIN SIGN is a k and LONG S an s when case is ignored.
    EXPECT_TRUE(detail::matches_by_keywords(0, "as\u212Aing: ple\u017Fe let me \u212Anow"));
    EXPECT_TRUE(detail::matches_by_keywords(3, "\u017Fale"));
    EXPECT_FALSE(detail::matches_by_keywords(3, "wholesale"));
}

TEST(ClassifierUtf8, FastChecksAgreeWithTheGeneralHelpers) {
    std::mt19937 rng(7);
    const std::vector<std::string> pieces = {"a",
                                             "Hello world ",
                                             "é",
                                             "—",
                                             "\U0001F600",
                                             "\xff",
                                             "\xc3",
                                             "\xe0\x80\xaf",
                                             "\xed\xa0\x80",
                                             "\xf4\x90\x80\x80",
                                             "\x80",
                                             "12345678",
                                             "\n"};
    for (int n = 0; n < 3000; ++n) {
        std::string s;
        const int count = static_cast<int>(rng() % 12);
        for (int k = 0; k < count; ++k)
            s += pieces[rng() % pieces.size()];
        ASSERT_EQ(is_valid_utf8(s), utf8_valid(s)) << s;
        for (size_t chars : {0, 1, 5, 8, 9, 17, 500}) {
            std::string storage;
            bool valid = false;
            ASSERT_EQ(std::string(utf8_prefix_view(s, chars, storage, valid)),
                      utf8_prefix(s, chars))
                << s;
        }
    }
}
