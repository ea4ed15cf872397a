// Gmail's search language over a small hand-made mailbox: which messages each query finds.
#include "sandbox/compose.h"
#include "sandbox/mailbox.h"
#include "sandbox/mime.h"
#include "sandbox/search.h"

#include <gtest/gtest.h>

#include <map>

using namespace sandbox;

namespace {

constexpr int64_t HOUR = 3600 * 1000;
constexpr int64_t DAY = 24 * HOUR;

class SearchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        now = pacific_midnight_ms(2025, 3, 10) + 12 * HOUR;
        mailbox.create_label("Nimbal/Action Needed", "show", "labelShow");
        add("a", "Alice Smith <alice@example.com>", "Budget review",
            "Please review the quarterly budget", "", now - HOUR, {"INBOX", "UNREAD"});
        add("b", "Bob's Shop <bob@shop.example>", "Big sale", "", "<p>Save <b>25%</b> today</p>",
            now - 3 * DAY, {"INBOX", "CATEGORY_PROMOTIONS"});
        add("c", "Jordan Lee <jordan.lee@example.com>", "Re: Budget review", "Done, see the sheet",
            "", now - HOUR / 2, {"SENT"}, "Alice Smith <alice@example.com>");
        add("d", "Prize <spam@prize.example>", "You won", "Claim now", "", now - 2 * DAY,
            {"SPAM", "UNREAD"});
        add("e", "Carol <carol@example.org>", "Old trip photos", "From the lake", "",
            now - 40 * DAY, {"TRASH"});
        add("f", "Renée Fournier <renee@example.org>", "Café tomorrow", "See you at nine", "",
            pacific_midnight_ms(2025, 3, 7), {"INBOX", "STARRED", "Label_1"});
        add("g", "Dave <dave@example.net>", "Trip plan", "Flights are booked", "",
            pacific_midnight_ms(2025, 3, 7) - 60 * 1000, {"INBOX"});
    }

    void add(const std::string& key, const std::string& from, const std::string& subject,
             const std::string& text, const std::string& html, int64_t at,
             std::vector<std::string> labels,
             const std::string& to = "Jordan Lee <jordan.lee@example.com>") {
        MessageSpec spec;
        spec.from = from;
        spec.to = to;
        spec.subject = subject;
        spec.text = text;
        spec.html = html;
        spec.date_ms = at;
        InsertOptions options;
        options.label_ids = std::move(labels);
        options.internal_date_ms = at;
        keys[mailbox.insert(build_message(spec), options).id] = key;
    }

    std::string run(const std::string& q) {
        std::string found;
        for (const auto* m : search_messages(mailbox, q, {}, false, now))
            found += keys[m->id];
        return found;
    }

    Mailbox mailbox{"jordan.lee@example.com"};
    std::map<std::string, std::string> keys;
    int64_t now = 0;
};

TEST_F(SearchTest, QueriesFindTheExpectedMessagesNewestFirst) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", "cabfg"}, // SPAM and TRASH stay out unless asked for
        {"is:unread", "a"},
        {"is:unread in:anywhere", "ad"},
        {"is:read in:inbox", "bfg"},
        {"in:spam", "d"},
        {"in:trash", "e"},
        {"in:sent", "c"},
        {"from:alice", "a"},
        {"from:alice@example.com", "a"},
        {"from:me", "c"},
        {"to:alice@example.com", "c"},
        {"subject:budget", "ca"},
        {"subject:\"budget review\"", "ca"},
        {"budget -in:sent", "a"},
        {"quarterly", "a"}, // body word
        {"quarter", ""},    // whole words only
        {"save", "b"},      // text of an HTML-only body
        {"café", "f"},
        {"is:starred", "f"},
        {"label:nimbal-action-needed", "f"},
        {"label:\"Nimbal/Action Needed\"", "f"},
        {"label:Label_1", "f"},
        {"label:no-such-label", ""},
        {"category:promotions", "b"},
        {"after:2025/03/07", "cabf"}, // midnight Pacific time is inclusive
        {"before:2025/03/07", "g"},
        {"after:2025-03-07 before:2025/03/08", "bf"},
        {"after:1741334400", "cabf"}, // the same midnight as epoch seconds
        {"newer_than:2d", "ca"},
        {"older_than:2d", "bfg"},
        {"newer_than:1m", "cabfg"},
        {"older_than:1m in:anywhere", "e"},
        {"{from:alice from:bob}", "ab"},
        {"from:alice OR from:dave", "ag"},
        {"-is:unread in:inbox", "bfg"},
        {"(budget OR trip) -in:sent", "ag"},
        {"is:unread in:inbox after:2025/03/10", "a"},
        {"unknownop:value", ""},
    };
    for (const auto& [q, expected] : cases)
        EXPECT_EQ(run(q), expected) << "query: " << q;
}

TEST_F(SearchTest, HtmlBodiesAreReadAsTheirText) {
    add("h", "Shop <news@shop.example>", "News", "",
        "<style>p { color: red }</style><div style='display:none'>preheader</div>"
        "<p>Caf&eacute; &amp; cr&egrave;me &hellip;</p><script>var leak = 1;",
        now - 2 * HOUR, {"INBOX"});
    EXPECT_EQ(run("crème"), "h");
    for (const char* hidden : {"color", "preheader", "leak"})
        EXPECT_EQ(run(hidden), "") << hidden;
    const StoredMessage* h = nullptr;
    for (const auto& [id, key] : keys)
        if (key == "h") h = mailbox.find(id);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->snippet, "Caf\u00e9 & cr\u00e8me \u2026");
}

TEST_F(SearchTest, LabelFilterAndIncludeSpamTrash) {
    auto ids = [&](const std::vector<std::string>& labels, bool spam_trash) {
        std::string found;
        for (const auto* m : search_messages(mailbox, "", labels, spam_trash, now))
            found += keys[m->id];
        return found;
    };
    EXPECT_EQ(ids({"INBOX", "UNREAD"}, false), "a");
    EXPECT_EQ(ids({}, true), "cadbfge");
    EXPECT_EQ(ids({"SPAM"}, false), "d");
}

TEST(PacificMidnight, FollowsDaylightSavingTime) {
    EXPECT_EQ(pacific_midnight_ms(2025, 3, 7), 1741334400000LL); // PST, UTC-8
    EXPECT_EQ(pacific_midnight_ms(2025, 7, 1), 1751353200000LL); // PDT, UTC-7
}

TEST(Mime, DecodesEncodedWordsTransferEncodingsAndRawUtf8Headers) {
    const std::string raw =
        "Subject: =?UTF-8?B?Q2Fmw6kg4piV?= =?UTF-8?Q?_ce_soir?=\r\n"
        "From: Caf\xc3\xa9 <a@example.com>\r\n"
        "Content-Type: multipart/alternative; boundary=\"xx\"\r\n\r\n"
        "preamble\r\n--xx\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Transfer-Encoding: quoted-printable\r\n\r\nCaf=C3=A9 =\r\nau lait\r\n"
        "--xx\r\nContent-Type: text/html; charset=iso-8859-1\r\nContent-Transfer-Encoding: "
        "base64\r\n\r\n"
        "PHA+Q2Fm6TwvcD4=\r\n--xx--\r\n";
    const MimePart p = parse_mime(raw);
    EXPECT_EQ(p.header("subject"), "Café ☕ ce soir");
    // Raw 8-bit header bytes are UTF-8 when they are well-formed UTF-8 (RFC 6532).
    EXPECT_EQ(p.header("From"), "Café <a@example.com>");
    ASSERT_EQ(p.parts.size(), 2u);
    EXPECT_EQ(find_text_part(p, "text/plain"), "Café au lait");
    EXPECT_EQ(find_text_part(p, "text/html"), "<p>Café</p>");
}

} // namespace
