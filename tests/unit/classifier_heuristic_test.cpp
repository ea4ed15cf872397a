#include "heuristic_classifier.h"

#include <gtest/gtest.h>

#include <string>

using namespace backend;

namespace {

struct Case {
    const char* label;
    EmailToClassify email;
    const char* category;
    const char* reason;
};

EmailToClassify mail(std::string name, std::string email, std::string subject, std::string snippet,
                     std::string body = "", std::set<std::string> labels = {}) {
    static int counter = 0;
    return EmailToClassify{"m" + std::to_string(++counter),
                           std::move(name),
                           std::move(email),
                           std::move(subject),
                           std::move(snippet),
                           std::move(body),
                           std::move(labels)};
}

std::string repeat(const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i)
        out += s;
    return out;
}

const char* const HUMAN_ACTION = "Action language detected from human sender";
const char* const HUMAN = "Real human sender, no action signal";

} // namespace

TEST(HeuristicClassifier, RealisticMailLandsInItsCategory) {
    const Case cases[] = {
        {"colleague asks for a decision",
         mail("Priya Raman", "priya.raman@acme-corp.com", "Q3 budget",
              "Could you sign off on the revised numbers",
              "Hi,\n\nCould you sign off on the revised numbers by Friday?"),
         "action_needed", HUMAN_ACTION},
        {"friend asks for an RSVP",
         mail("Tom Becker", "tom.becker@gmail.com", "Saturday BBQ", "RSVP when you can!",
              "Bring nothing but yourself."),
         "action_needed", HUMAN_ACTION},
        {"person with two questions and no phrase",
         mail("Ana", "ana.souza@gmail.com", "Dinner?", "Thai or Italian?", "I am easy either way."),
         "action_needed", HUMAN_ACTION},
        {"person sharing news",
         mail("Grandma Jo", "jo.miller1947@aol.com", "Photos from the lake",
              "The weather was lovely.", "We had a wonderful week. Love to everyone."),
         "personal", HUMAN},
        {"person with a single question mark",
         mail("Lena Fischer", "lena@fischer.de", "Guess what?", "We adopted a dog.",
              "His name is Bruno."),
         "personal", HUMAN},
        {"store receipt",
         mail("Corner Bookshop", "receipts@cornerbooks.com", "Your receipt from Corner Bookshop",
              "Thank you for your purchase", "Amount charged: $23.40\nVisa ending 4242"),
         "receipts", "Receipt/invoice language"},
        {"utility statement",
         mail("City Power", "billing@citypower.com", "Your statement is ready",
              "View your bill online", "Your statement for March is now available."),
         "receipts", "Receipt/invoice language"},
        {"shipping notice",
         mail("ShopRight", "shipping@shopright.com", "Your package is on its way",
              "Out for delivery today", "Track your package with the link below."),
         "orders", "Order/shipping language"},
        {"sale",
         mail("Trailhead Outfitters", "deals@trailhead.com", "Spring SALE starts now",
              "Up to 40% off jackets", "Don't miss it."),
         "promotions", "Sale/discount language"},
        {"coupon",
         mail("", "offers@pizzaplace.com", "A coupon just for you", "Use it this weekend",
              "Valid in store."),
         "promotions", "Sale/discount language"},
        {"newsletter",
         mail("The Morning Byte", "newsletter@morningbyte.io", "This week in AI",
              "Top stories you missed", "Read more on our site."),
         "newsletters", "Newsletter/digest language"},
        {"security alert",
         mail("Acme Cloud", "no-reply@acmecloud.com", "Security alert: new sign-in",
              "We noticed a new login", "If this was you, you can ignore this message."),
         "notifications", "Account/security alert"},
        {"two-factor code in capitals",
         mail("Bank of Ohm", "alerts@bankofohm.com", "Your 2FA code", "Code 481516", ""),
         "notifications", "Account/security alert"},
        {"appointment reminder",
         mail("Calendar", "calendar-noreply@example.com", "Appointment reminder: dentist at 3pm",
              "Tomorrow", ""),
         "notifications", "Account/security alert"},
        {"platform announcement",
         mail("Streamly", "hello@streamly.tv", "We've refreshed our look",
              "Take a tour of the new app", ""),
         "noise", "Automated sender, no specific bucket signal"},
    };
    HeuristicClassifier h;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const Classification v = h.classify_one(c.email);
        EXPECT_EQ(v.category, c.category);
        EXPECT_EQ(v.reason, c.reason);
        EXPECT_EQ(v.classifier_used, "heuristic");
        EXPECT_EQ(v.msg_id, c.email.msg_id);
    }
}

TEST(HeuristicClassifier, ReturnsOneVerdictPerInputInOrder) {
    HeuristicClassifier h;
    EXPECT_TRUE(h.classify({}).empty());
    const std::vector<EmailToClassify> batch = {
        mail("", "noreply@x.com", "Your order shipped", ""),
        mail("Kim Lee", "kim@lee.org", "hello", "please call"),
        mail("", "", "", ""),
    };
    const auto out = h.classify(batch);
    ASSERT_EQ(out.size(), 3u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(out[i].msg_id, batch[i].msg_id);
    EXPECT_EQ(out[0].category, "orders");
    EXPECT_EQ(out[1].category, "action_needed");
    EXPECT_EQ(out[2].category, "noise") << "empty fields are valid input";
}

TEST(HeuristicClassifier, PreservesAnExistingAutomatedLabel) {
    HeuristicClassifier h;
    auto newsletter_from_person = mail("Maya Cohen", "maya@cohen.net", "Can you review this?",
                                       "Please let me know", "", {"newsletters", "vip"});
    auto v = h.classify_one(newsletter_from_person);
    EXPECT_EQ(v.category, "newsletters");
    EXPECT_EQ(v.reason, "Preserving existing newsletters label");

    // "vip" and "personal" are not preservable: the other rules decide.
    auto only_vip =
        mail("Maya Cohen", "maya@cohen.net", "Can you review this?", "", "", {"vip", "personal"});
    EXPECT_EQ(h.classify_one(only_vip).category, "action_needed");

    auto several = mail("", "noreply@shop.com", "Your receipt", "", "", {"orders", "promotions"});
    const std::string kept = h.classify_one(several).category;
    EXPECT_TRUE(kept == "orders" || kept == "promotions") << kept;
}

TEST(HeuristicClassifier, APersonIsNeverPutInAnAutomatedBucket) {
    HeuristicClassifier h;
    auto v = h.classify_one(mail("Sam Ortiz", "sam.ortiz@gmail.com", "Receipt for the cabin",
                                 "Thank you for your payment, 50% off next time",
                                 "Newsletter attached."));
    EXPECT_EQ(v.category, "personal");
}

TEST(HeuristicClassifier, TieBreaksFollowTheBucketOrder) {
    HeuristicClassifier h;
    // Shipping in the subject, a receipt in the body: the receipt wins.
    EXPECT_EQ(h.classify_one(mail("", "orders@shop.com", "Your order shipped", "",
                                  "Your receipt is attached."))
                  .category,
              "receipts");
    // A discount and a newsletter phrase: the promotion wins.
    EXPECT_EQ(
        h.classify_one(mail("", "news@brand.com", "Weekly digest", "20% off for readers")).category,
        "promotions");
}

TEST(HeuristicClassifier, OnlyTheFirstFiveHundredCharactersOfTheBodyCount) {
    HeuristicClassifier h;
    // Characters, not bytes: "é" is two bytes but one character.
    const std::string before_limit = repeat("é", 494) + " asap"; // characters 496 to 499
    const std::string past_limit = repeat("é", 497) + " asap";   // cut after "as"
    EXPECT_EQ(h.classify_one(mail("Kai Jensen", "kai@jensen.dk", "x", "y", before_limit)).category,
              "action_needed");
    EXPECT_EQ(h.classify_one(mail("Kai Jensen", "kai@jensen.dk", "x", "y", past_limit)).category,
              "personal");

    const std::string long_receipt = repeat("Lorem ipsum dolor sit amet. ", 20) + "receipt";
    ASSERT_GT(long_receipt.size(), 500u);
    EXPECT_EQ(h.classify_one(mail("", "noreply@x.com", "Hello", "", long_receipt)).category,
              "noise");
}

TEST(HeuristicClassifier, WordBoundariesAndDigitsAreUnicodeAware) {
    HeuristicClassifier h;
    // "confirmé" is one word: "confirm" inside it is no action word.
    EXPECT_EQ(h.classify_one(mail("Élodie Martin", "elodie@martin.fr", "Rendez-vous confirmé", ""))
                  .category,
              "personal");
    // Full-width digits are digits.
    EXPECT_EQ(h.classify_one(mail("", "noreply@store.jp", "５０% off everything", "")).category,
              "promotions");
    // The underscore is a word character: "my_deal" holds no "deal" word.
    EXPECT_EQ(h.classify_one(mail("", "noreply@x.com", "see my_deal_page", "")).category, "noise");
    // Letter case does not matter.
    EXPECT_EQ(h.classify_one(mail("", "noreply@x.com", "SECURITY ALERT", "")).category,
              "notifications");
}

TEST(HeuristicClassifier, DotDoesNotCrossALineBreak) {
    HeuristicClassifier h;
    // "follow.?up" allows one character between the words, but not a newline.
    EXPECT_EQ(h.classify_one(mail("Ivo Petrov", "ivo@petrov.bg", "follow-up", "")).category,
              "action_needed");
    EXPECT_EQ(h.classify_one(mail("Ivo Petrov", "ivo@petrov.bg", "follow\nup", "")).category,
              "personal");
}

TEST(HeuristicClassifier, InvalidUtf8IsClassifiedNotRejected) {
    HeuristicClassifier h;
    auto v = h.classify_one(mail("", "noreply@x.com", "Invoice \xff\xfe attached", "\xc3"));
    EXPECT_EQ(v.category, "receipts");
}

TEST(LooksLikeRealPerson, FollowsTheLocalPartThenTheDisplayName) {
    struct Row {
        const char* name;
        const char* email;
        bool person;
    };
    const Row rows[] = {
        {"Alice Smith", "alice@example.com", true},
        {"Alice", "alice@example.com", true},              // one clean word
        {"", "alice@example.com", false},                  // no name
        {"   ", "alice@example.com", false},               // blank name
        {"Support", "alice@example.com", false},           // one automated word
        {"Customer Support", "alice@example.com", true},   // two words win
        {"Alice Smith", "information@example.com", false}, // "info" inside a longer word
        {"Jane Doe", "teamlead@corp.com", false},
        {"Jane Doe", "fakenews@corp.com", false},
        {"Jane Doe", "border-patrol@corp.com", false}, // "order" inside
        {"Jane Doe", "othello@corp.com", false},       // "hello" inside
        {"Jane Doe", "no_reply@corp.com", false},
        {"Jane Doe", "jane@notifications.corp.com", true}, // only the local part counts
        {"Jane Doe", "jane", true},                        // no "@": the whole text
        {"Support\u00a0Desk", "zoe@example.es", true},     // a no-break space separates words
        {"Tōkyō", "kenji@example.jp", true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.name) + " <" + r.email + ">");
        EXPECT_EQ(looks_like_real_person(r.name, r.email), r.person);
    }
}

TEST(HasActionSignal, PhrasesOrTwoQuestionMarks) {
    EXPECT_TRUE(detail::has_action_signal("Can you send it?"));
    EXPECT_TRUE(detail::has_action_signal("due date is near"));
    EXPECT_TRUE(detail::has_action_signal("by EOD"));
    EXPECT_TRUE(detail::has_action_signal("Really? Why?"));
    EXPECT_FALSE(detail::has_action_signal("Really?"));
    EXPECT_FALSE(detail::has_action_signal("replying later")); // "reply" must be a whole word
    EXPECT_FALSE(detail::has_action_signal(""));
}
