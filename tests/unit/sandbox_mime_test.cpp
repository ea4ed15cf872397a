// How the emulator reads the bytes of a message: 8-bit header values, encoded words and text
// bodies in the charsets senders really use, with malformed bytes that must never leak out.
#include "sandbox/mime.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace sandbox;

namespace {

// nlohmann's strict serialiser throws on malformed UTF-8, as the API's JSON writer would.
bool well_formed_utf8(const std::string& text) {
    try {
        (void)nlohmann::json(text).dump();
        return true;
    } catch (const nlohmann::json::type_error&) {
        return false;
    }
}

TEST(EmulatorMime, HeaderValuesDecodeToUtf8) {
    struct Case {
        const char* what;
        std::string raw_value;
        std::string expected;
    };
    const Case cases[] = {
        {"raw UTF-8 (RFC 6532)", "Re: R\xC3\xA9sum\xC3\xA9", "Re: R\u00e9sum\u00e9"},
        {"raw UTF-8 outside the BMP", "Post \xF0\x9F\x93\xAC", "Post \U0001F4EC"},
        {"UTF-8 encoded word", "=?UTF-8?B?UsOpc3Vtw6k=?=", "R\u00e9sum\u00e9"},
        {"Latin-1 encoded word", "=?ISO-8859-1?Q?R=E9sum=E9?=", "R\u00e9sum\u00e9"},
        {"raw UTF-8 beside an encoded word",
         "R\xC3\xA9sum\xC3\xA9 =?UTF-8?Q?=C3=A9t=C3=A9?=", "R\u00e9sum\u00e9 \u00e9t\u00e9"},
        {"raw Latin-1, not valid UTF-8", "R\xE9sum\xE9", "R\u00e9sum\u00e9"},
        {"a UTF-8 sequence cut short", "Caf\xC3", "Caf\u00c3"},
        {"an overlong encoding of '/'", "a\xC0\xAF", "a\u00c0\u00af"},
        {"an encoded surrogate", "x\xED\xA0\x80", "x\u00ed\u00a0\u0080"},
        {"an encoded word claiming UTF-8 with a stray byte", "=?UTF-8?Q?ok=FF?=", "ok\ufffd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const MimePart m =
            parse_mime("Subject: " + c.raw_value + "\r\nFrom: a@example.com\r\n\r\nx");
        EXPECT_EQ(m.header("Subject"), c.expected);
        EXPECT_TRUE(well_formed_utf8(m.header("Subject")));
        EXPECT_EQ(m.header("From"), "a@example.com");
    }
}

TEST(EmulatorMime, TextBodiesComeOutAsWellFormedUtf8) {
    struct Case {
        const char* what;
        std::string content_type;
        std::string body;
        std::string expected;
    };
    const Case cases[] = {
        {"declared UTF-8", "text/plain; charset=utf-8",
         "Gr\xC3\xBC\xC3\x9F"
         "e",
         "Gr\u00fc\u00dfe"},
        {"declared UTF-8 with a stray byte", "text/plain; charset=UTF-8",
         "Gr\xFC\xC3\x9F"
         "e",
         "Gr\ufffd\u00dfe"},
        {"declared Latin-1", "text/plain; charset=iso-8859-1",
         "Gr\xFC\xDF"
         "e",
         "Gr\u00fc\u00dfe"},
        {"no charset, UTF-8 bytes", "text/plain",
         "Gr\xC3\xBC\xC3\x9F"
         "e",
         "Gr\u00fc\u00dfe"},
        {"no charset, Latin-1 bytes", "text/plain",
         "Gr\xFC\xDF"
         "e",
         "Gr\u00fc\u00dfe"},
        {"a charset not converted here", "text/plain; charset=koi8-r", "\xF0\xD2\xC9",
         "\ufffd\ufffd\ufffd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const MimePart m = parse_mime("Content-Type: " + c.content_type + "\r\n\r\n" + c.body);
        EXPECT_EQ(m.body, c.expected);
        EXPECT_TRUE(well_formed_utf8(m.body));
    }
}

} // namespace

TEST(SandboxMime, TransferEncodingsAreUndoneAsMailReadersDo) {
    struct Case {
        const char* what;
        const char* encoding;
        const char* body;
        const char* expected;
    };
    const Case cases[] = {
        {"base64 over folded lines", "base64", "R3LDvM\r\nOfZQ==\r\n", "Gr\u00fc\u00dfe"},
        // RFC 2045: characters outside the alphabet are ignored, not the end of the data.
        {"base64 with a stray character", "base64", "R3LD*vMOfZQ==", "Gr\u00fc\u00dfe"},
        {"base64 padding ends the data", "base64", "SGk=\r\n", "Hi"},
        {"quoted-printable soft break", "quoted-printable", "Gr=C3=BC=\r\n=C3=9Fe",
         "Gr\u00fc\u00dfe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const MimePart m = parse_mime(std::string("Content-Type: text/plain; charset=utf-8\r\n"
                                                  "Content-Transfer-Encoding: ") +
                                      c.encoding + "\r\n\r\n" + c.body);
        EXPECT_EQ(m.body, c.expected);
    }
}
