// Text helpers shared by the product and the telemetry package.
#include "support/text.h"

#include <gtest/gtest.h>

using namespace support;

TEST(Quote, QuotesAndEscapesAsLogLinesShowValues) {
    const struct {
        std::string text, expected;
    } cases[] = {
        {"abc", "'abc'"},
        {"", "''"},
        {"it's", "\"it's\""},
        {"say \"hi\"", "'say \"hi\"'"},
        {"it's \"both\"", "'it\\'s \"both\"'"},
        {"a\\b", "'a\\\\b'"},
        {"line\nnext\ttab\rret", "'line\\nnext\\ttab\\rret'"},
        {std::string("nul\0bell", 8) + "\x07"
                                       "del\x7f",
         "'nul\\x00bell\\x07del\\x7f'"},
        {"caf\xc3\xa9", "'caf\xc3\xa9'"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quote(c.text), c.expected) << c.text;
}
