// Reading Gmail payloads: senders, headers, bodies, HTML to text and back, dates.
#include "gmail_client.h"
#include "support/crypto.h"

#include <gtest/gtest.h>

using namespace backend;
using namespace support;

namespace {
json part(const std::string& type, const std::string& text) {
    return {{"mimeType", type}, {"body", {{"data", base64url_encode(text)}}}};
}
} // namespace

TEST(ParseSender, Forms) {
    struct Case {
        std::string header, name, address;
    } cases[] = {
        {"Ada Lovelace <ADA@Example.COM>", "Ada Lovelace", "ada@example.com"},
        {"<solo@example.com>", "", "solo@example.com"},
        {"bare@Example.com", "", "bare@example.com"},
        {"\"Quoted Name\" <q@x.org>", "Quoted Name", "q@x.org"},
        {"\"Lee, Jordan\" <j@x.org>", "Lee, Jordan", "j@x.org"},
        {"  Spaced   <  s@x.org  >  ", "Spaced", "s@x.org"},
        {"Zo\u00eb <zoe@x.org>", "Zo\u00eb", "zoe@x.org"},
        {"", "", ""},
        {"Broken <>", "", "broken <>"},
    };
    for (const auto& c : cases) {
        const auto [name, address] = parse_sender(c.header);
        EXPECT_EQ(name, c.name) << c.header;
        EXPECT_EQ(address, c.address) << c.header;
    }
}

TEST(GetHeader, FirstMatchAnyCase) {
    const json headers = json::array({{{"name", "Subject"}, {"value", "one"}},
                                      {{"name", "subject"}, {"value", "two"}},
                                      {{"name", "From"}, {"value", "a@b"}}});
    EXPECT_EQ(get_header(headers, "SUBJECT"), "one");
    EXPECT_EQ(get_header(headers, "from"), "a@b");
    EXPECT_EQ(get_header(headers, "To"), "");
    EXPECT_EQ(get_header(json::object(), "To"), "");
}

TEST(BodyExtraction, PlainFirstThenHtml) {
    const json alternative = {
        {"mimeType", "multipart/alternative"},
        {"parts", {part("text/plain", ""), part("text/html", "<p>Hello &amp; bye</p>")}}};
    EXPECT_EQ(detail::find_part_text(alternative, "text/plain"), "")
        << "an empty plain part counts as missing";
    EXPECT_EQ(extract_body_text(alternative), "Hello & bye");

    const json mixed = {
        {"mimeType", "multipart/mixed"},
        {"parts",
         {{{"mimeType", "multipart/alternative"},
           {"parts", {part("text/plain", "caf\u00e9 plain"), part("text/html", "<b>x</b>")}}},
          part("application/pdf", "%PDF")}}};
    EXPECT_EQ(extract_body_text(mixed), "caf\u00e9 plain");
    EXPECT_EQ(detail::find_part_text(part("application/pdf", "x"), "text/plain"), "");
}

TEST(BodyExtraction, LenientBase64AndInvalidUtf8) {
    // Unpadded and over-padded data both decode; invalid bytes become U+FFFD.
    const json unpadded = {{"mimeType", "text/plain"}, {"body", {{"data", "aGk"}}}};
    EXPECT_EQ(detail::find_part_text(unpadded, "text/plain"), "hi");
    const json padded = {{"mimeType", "text/plain"}, {"body", {{"data", "aGk===="}}}};
    EXPECT_EQ(detail::find_part_text(padded, "text/plain"), "hi");
    const json invalid = {{"mimeType", "text/plain"},
                          {"body",
                           {{"data", base64url_encode("a\xff"
                                                      "b")}}}};
    EXPECT_EQ(detail::find_part_text(invalid, "text/plain"), "a\xef\xbf\xbd"
                                                             "b");
}

TEST(HtmlToText, StripsScriptsTagsAndBlankRuns) {
    const std::string html = "<html><STYLE type='text/css'>p { color: red }</STYLE>"
                             "<p>Fish &amp; chips</p>\n\n\n\n<p>Caf&eacute; &#233; &#x1F600;</p>"
                             "<script>alert('x')</script>  \n<div>last</div>   ";
    // A paragraph stands apart from the block after it, wherever the source broke its lines.
    EXPECT_EQ(detail::html_to_text(html), "Fish & chips\n\nCaf\u00e9 \u00e9 \U0001F600\n\nlast");
    EXPECT_EQ(detail::html_to_text(""), "");
    EXPECT_EQ(detail::html_to_text("a <> b"), "a <> b") << "an empty pair of brackets is not a tag";
    EXPECT_EQ(detail::html_to_text("<scripted>kept</scripted>"), "kept")
        << "only whole element names";
}

TEST(PlainToHtml, Paragraphs) {
    EXPECT_EQ(detail::plain_to_html("line one\nline two\n\n\n\nthird"),
              "<p>line one<br>line two</p><p>third</p>");
    EXPECT_EQ(detail::plain_to_html(""), "<p></p>");
    EXPECT_EQ(detail::plain_to_html("  \n\n  "), "<p></p>");
    EXPECT_EQ(detail::plain_to_html("a < b & 'c'"), "<p>a &lt; b &amp; &#x27;c&#x27;</p>");
}

TEST(InternalDate, MillisecondsToUtc) {
    const auto t = detail::parse_internal_date(json("1700000000123"));
    ASSERT_TRUE(t);
    EXPECT_EQ(format_db_timestamp(*t), "2023-11-14 22:13:20.123000");
    EXPECT_EQ(detail::parse_internal_date(json(1700000000123LL)), t);
    EXPECT_EQ(detail::parse_internal_date(json("soon")), std::nullopt);
    EXPECT_EQ(detail::parse_internal_date(json(nullptr)), std::nullopt);
    EXPECT_EQ(detail::parse_internal_date(json(1.5)), std::nullopt);
}

// Gmail reads "after:YYYY/MM/DD" as midnight Pacific time: the date is the Pacific day of the
// window's start, so that the query never starts after the window.
TEST(AfterDate, PacificCalendarDayOfTheWindowStart) {
    struct Case {
        const char* now; // UTC
        std::chrono::hours window;
        const char* date;
    };
    const Case cases[] = {
        {"2025-03-08 01:30:00", std::chrono::hours(24), "2025/03/06"}, // 17:30 PST on the 6th
        {"2025-03-08 01:30:00", std::chrono::hours(2), "2025/03/07"},  // 15:30 PST on the 7th
        {"2025-03-08 09:00:00", std::chrono::hours(1), "2025/03/08"},  // 00:00 PST on the 8th
        {"2025-03-08 07:59:59", std::chrono::hours(0), "2025/03/07"},  // 23:59:59 PST
        {"2025-03-08 01:30:00", std::chrono::hours(24 * 30), "2025/02/05"},
        {"2025-07-02 06:30:00", std::chrono::hours(24), "2025/06/30"}, // PDT: 23:30 on the 30th
        {"2025-07-02 07:00:00", std::chrono::hours(24), "2025/07/01"}, // PDT: midnight
        {"2025-03-09 10:30:00", std::chrono::hours(1),
         "2025/03/09"}, // 01:30 PST, the day clocks go forward
        {"2026-01-01 05:00:00", std::chrono::hours(0), "2025/12/31"}, // New Year in UTC only
    };
    for (const auto& c : cases)
        EXPECT_EQ(detail::after_date(c.window, *parse_db_timestamp(c.now)), c.date)
            << c.now << " minus " << c.window.count() << "h";
}
