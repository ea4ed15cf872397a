#include "support/env.h"

#include <gtest/gtest.h>

using namespace support;

TEST(EnvFile, ParsesTheCommonSyntax) {
    const auto pairs = parse_env_text(
        "# comment\n"
        "\n"
        "PLAIN=value\n"
        "  SPACED = padded  \n"
        "export EXPORTED=yes\n"
        "DOUBLE=\"a \\\"quoted\\\" line\\nnext\"\n"
        "SINGLE='keep \\n as is # not a comment'\n"
        "INLINE=value # trailing comment\n"
        "EMPTY=\n"
        "NOEQUALS\n"
        "bad name=x\n");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"PLAIN", "value"},
        {"SPACED", "padded"},
        {"EXPORTED", "yes"},
        {"DOUBLE", "a \"quoted\" line\nnext"},
        {"SINGLE", "keep \\n as is # not a comment"},
        {"INLINE", "value"},
        {"EMPTY", ""},
    };
    EXPECT_EQ(pairs, expected);
}
