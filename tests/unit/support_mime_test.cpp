// Outgoing messages as an independent MIME reader sees them.
#include "support/crypto.h"
#include "support/mime.h"
#include "support/mime_reader.h"

#include <gtest/gtest.h>

using namespace support;
using testsupport::read_mime_with_python;

TEST(Mime, AsciiMessageHeadersInOrderAndSevenBitParts) {
    const std::string bytes = build_alternative_message(
        {{"to", "bob@example.com"},
         {"from", "me@example.com"},
         {"subject", "Lunch?"},
         {"cc", "a@x.org, b@y.org"},
         {"In-Reply-To", "<m1@mail.example>"},
         {"References", "<m0@mail.example> <m1@mail.example>"}},
        {{"plain", "See you at noon.\nBring the map."}, {"html", "<p>See you at noon.</p>"}});
    const auto m = read_mime_with_python(bytes);
    EXPECT_EQ(m["defects"], 0);
    EXPECT_EQ(m["content_type"], "multipart/alternative");
    EXPECT_EQ(m["header_order"], (nlohmann::json{"Content-Type", "MIME-Version", "to", "from",
                                                 "subject", "cc", "In-Reply-To", "References"}));
    EXPECT_EQ(m["headers"]["cc"], "a@x.org, b@y.org");
    EXPECT_EQ(m["headers"]["references"], "<m0@mail.example> <m1@mail.example>");
    ASSERT_EQ(m["parts"].size(), 2u);
    EXPECT_EQ(m["parts"][0]["type"], "text/plain");
    EXPECT_EQ(m["parts"][0]["charset"], "us-ascii");
    EXPECT_EQ(m["parts"][0]["cte"], "7bit");
    EXPECT_EQ(m["parts"][0]["text"], "See you at noon.\r\nBring the map.");
    EXPECT_EQ(m["parts"][1]["type"], "text/html");
}

TEST(Mime, NonAsciiSubjectNamesAndBodies) {
    const std::string subject =
        "\u2615 Your morning briefing \u2014 3 items need you \U0001F4EC, caf\u00e9 and a "
        "deliberately long tail so the encoded words must be folded";
    const std::string body =
        "Gr\u00fc\u00dfe aus K\u00f6ln \u2014 \u65e5\u672c\u8a9e \U0001F600\r\nzweite Zeile";
    const std::string bytes = build_alternative_message(
        {{"to", "Zo\u00eb Nguy\u1ec5n <zoe@example.com>, plain@example.com"},
         {"from", "me@example.com"},
         {"subject", subject}},
        {{"plain", body}, {"html", "<p>" + body + "</p>"}});
    for (size_t pos = 0, next; pos < bytes.size(); pos = next + 2) {
        next = bytes.find("\r\n", pos);
        if (next == std::string::npos) break;
        EXPECT_LE(next - pos, 998u) << "line too long";
        if (next == pos) break; // end of headers
        for (size_t i = pos; i < next; ++i)
            ASSERT_LT(static_cast<unsigned char>(bytes[i]), 0x80) << "raw 8-bit header";
    }
    const auto m = read_mime_with_python(bytes);
    EXPECT_EQ(m["defects"], 0);
    EXPECT_EQ(m["headers"]["subject"], subject);
    EXPECT_EQ(m["headers"]["to"], "Zo\u00eb Nguy\u1ec5n <zoe@example.com>, plain@example.com");
    ASSERT_EQ(m["parts"].size(), 2u);
    EXPECT_EQ(m["parts"][0]["charset"], "utf-8");
    EXPECT_EQ(m["parts"][0]["cte"], "base64");
    EXPECT_EQ(m["parts"][0]["text"], body);
    EXPECT_EQ(m["parts"][1]["text"], "<p>" + body + "</p>");
}

TEST(Mime, HeaderValuesCannotInjectHeaders) {
    const std::string bytes = build_alternative_message(
        {{"to", "a@x.org"}, {"from", "me@x.org"}, {"subject", "Hi\r\nBcc: evil@x.org"}},
        {{"plain", "x"}});
    const auto m = read_mime_with_python(bytes);
    EXPECT_FALSE(m["headers"].contains("bcc"));
    EXPECT_EQ(m["headers"]["subject"], "Hi  Bcc: evil@x.org");
}

TEST(Mime, LongAsciiLinesStayWithinTransportLimits) {
    const std::string html = "<p>" + std::string(5000, 'x') + "</p>";
    const std::string bytes =
        build_alternative_message({{"to", "a@x.org"}, {"subject", "s"}}, {{"html", html}});
    const auto m = read_mime_with_python(bytes);
    EXPECT_EQ(m["parts"][0]["cte"], "quoted-printable");
    EXPECT_EQ(m["parts"][0]["text"], html);
}

TEST(Mime, RawIsPaddedBase64Url) {
    const std::string raw = encode_raw("\xfb\xff");
    EXPECT_EQ(raw, "-_8=");
    EXPECT_EQ(*base64url_decode(raw), "\xfb\xff");
}
