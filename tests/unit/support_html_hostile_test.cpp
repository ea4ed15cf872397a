// HTML to text on hostile and broken documents: whatever comes in, the text is valid UTF-8, holds
// nothing of scripts and styles, and stays within a small multiple of the input. Running under
// AddressSanitizer, these also show that nothing overflows the stack or the heap.
#include "support/html.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace support;

namespace {

// The one word no script or style text below may leave in the result.
constexpr const char* SECRET = "SECRET";

std::string repeat(std::string_view piece, size_t bytes) {
    std::string out;
    out.reserve(bytes + piece.size());
    while (out.size() < bytes)
        out += piece;
    return out;
}

void expect_sound(const std::string& what, const std::string& html) {
    const std::string text = html_to_text(html);
    EXPECT_TRUE(utf8_valid(text)) << what;
    // Invalid bytes grow to U+FFFD (3 bytes) and list numbers to a few characters; nothing more.
    EXPECT_LE(text.size(), 4 * html.size()) << what;
    EXPECT_EQ(text.find(SECRET), std::string::npos) << what;
}

struct Hostile {
    std::string what;
    std::string html;
};

std::vector<Hostile> hostile_documents() {
    constexpr size_t SIZE = 256 * 1024;
    const std::string secret_script = std::string("<script>") + SECRET + "</script>";
    return {
        {"unmatched <", repeat("<", SIZE)},
        {"unmatched < between words", repeat("a < b ", SIZE)},
        {"<script without end", repeat("<script", SIZE)},
        {"<script> without end", "<script>" + repeat(std::string(SECRET) + " </scrip ", SIZE)},
        {"<style> without end", "<style>" + repeat(std::string(SECRET) + "</styl</", SIZE)},
        {"scripts one after another", repeat(secret_script + "x", SIZE)},
        {"nested scripts", repeat(std::string("<script><script>") + SECRET, SIZE)},
        {"deep nesting", repeat("<div>", 100000 * 5) + secret_script},
        {"deep lists", repeat("<ul><li>", SIZE)},
        {"deep inline elements", repeat("<b><i><u>", SIZE)},
        {"misnested formatting", repeat("<a><b><div></a>", SIZE)},
        {"unmatched end tags under inline elements",
         repeat("<b>", 3 * (HTML_TEXT_MAX_DEPTH - 8)) + repeat("x</i>", SIZE)},
        {"tables in tables", repeat("<table><tr><td>", SIZE)},
        {"huge attribute value",
         "<a href=\"" + repeat("x", 2 * SIZE) + "\">link</a>" + secret_script},
        {"unterminated attribute value", "<a href='" + repeat("x", SIZE)},
        {"many attributes", "<p " + repeat("a=1 ", SIZE) + ">"},
        {"many distinct attributes",
         [] {
             std::string html = "<p";
             for (int i = 0; html.size() < SIZE; ++i)
                 html += " a" + std::to_string(i);
             return html + ">";
         }()},
        {"long tag name", "<" + repeat("a", SIZE) + ">"},
        {"unterminated comment", "<!--" + repeat(SECRET, SIZE)},
        {"bogus comment openers", repeat("<!", SIZE)},
        {"processing instruction openers", repeat("<?", SIZE)},
        {"end tag openers", repeat("</", SIZE)},
        {"ampersands", repeat("&", SIZE)},
        {"numeric reference openers", repeat("&#", SIZE)},
        {"endless numeric reference", "&#x" + repeat("F", SIZE)},
        {"endless name", "&" + repeat("a", SIZE)},
        {"legacy names", repeat("&notin&amp&lt", SIZE)},
        {"references to markup in a script",
         "<script>" + repeat("&lt;/script&gt;&#60;/script&#62;</&#115;cript>", SIZE) + SECRET +
             "</script>"},
        {"every byte above ASCII", repeat(
                                       [] {
                                           std::string bytes;
                                           for (int b = 0x80; b <= 0xFF; ++b)
                                               bytes += static_cast<char>(b);
                                           return bytes;
                                       }(),
                                       SIZE)},
        {"truncated and overlong sequences", repeat("\xe2\x82<\xc0\xaf\xed\xa0\x80\xf4\x90", SIZE)},
        {"NUL bytes", repeat(std::string("a\0<\0p\0>", 7) + secret_script, SIZE)},
        {"control characters", repeat("\x01\x02\x0b\x0c\x1b\x7f", SIZE)},
        {"long lines of list items", "<ol>" + repeat("<li>\xff", SIZE)},
    };
}

TEST(HtmlToTextHostile, PathologicalDocuments) {
    for (const auto& h : hostile_documents())
        expect_sound(h.what, h.html);
}

TEST(HtmlToTextHostile, BeyondTheSizeLimit) {
    const std::string html = repeat("<p>x &amp; y</p>", HTML_TEXT_MAX_BYTES + 4096);
    const std::string text = html_to_text(html);
    EXPECT_TRUE(utf8_valid(text));
    EXPECT_LT(text.size(), HTML_TEXT_MAX_BYTES);
    EXPECT_GT(text.size(), HTML_TEXT_MAX_BYTES / 3) << "the text up to the limit is kept";
}

// Random documents from a fixed seed: bytes of every value, and tag soup assembled from the
// pieces that parsers trip over. Scripts that hold the secret are always complete, so nothing
// the soup does around them may let it out.
TEST(HtmlToTextHostile, RandomDocuments) {
    std::mt19937 random(20240229);
    const std::vector<std::string> pieces = {
        "<",
        ">",
        "</",
        "/>",
        "<!--",
        "-->",
        "<!",
        "<?",
        "<![CDATA[",
        "]]>",
        "&",
        "&amp;",
        "&#",
        "&#x",
        ";",
        "\"",
        "'",
        "=",
        " ",
        "\n",
        "\t",
        "div",
        "p",
        "li",
        "ul",
        "ol",
        "table",
        "tr",
        "td",
        "pre",
        "br",
        "a",
        "b",
        "script",
        "style",
        "template",
        "head",
        "title",
        "hidden",
        "style=",
        "display:none",
        "x",
        "text",
        "\xff",
        "\xc3\xa9",
        "\xe2\x82",
        std::string(1, '\0'),
        "&nbsp;",
        "&lt;",
        "<![endif]>",
        "<p ",
        "<div ",
        "<li>",
        "</script",
        "<script>",
        "</style>",
    };
    std::uniform_int_distribution<size_t> piece(0, pieces.size() - 1);
    std::uniform_int_distribution<int> byte(0, 255);
    const std::string secret_script = std::string("<script>") + SECRET + "</script>";
    for (int round = 0; round < 300; ++round) {
        std::string bytes;
        for (int i = 0; i < 2048; ++i)
            bytes += static_cast<char>(byte(random));
        expect_sound("random bytes, round " + std::to_string(round), bytes);

        std::string soup;
        for (int i = 0; i < 600; ++i)
            soup += pieces[piece(random)];
        const std::string what = "tag soup, round " + std::to_string(round);
        const std::string text = html_to_text(soup);
        EXPECT_TRUE(utf8_valid(text)) << what;
        EXPECT_LE(text.size(), 4 * soup.size()) << what;
        // A script that starts where the soup stands between elements hides its text.
        expect_sound(what + " with a script", "<p>" + secret_script + soup);
    }
}

} // namespace
