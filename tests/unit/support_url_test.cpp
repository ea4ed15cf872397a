// The URL and header-value pieces the server, the client and the emulator share.
#include "support/url.h"

#include <gtest/gtest.h>

using namespace support;

namespace {

TEST(Url, MediaTypesAreComparedWithoutParametersOrCase) {
    struct Case {
        const char* value;
        const char* media;
    };
    for (const Case c : {Case{"application/json", "application/json"},
                         Case{" Application/JSON ; charset=utf-8", "application/json"},
                         Case{"text/plain; x=application/json", "text/plain"},
                         Case{"multipart/form-data; boundary=x", "multipart/form-data"},
                         Case{"", ""}})
        EXPECT_EQ(media_type_of(c.value), c.media) << c.value;
}

TEST(Url, QueriesDecodeInOrderAndEncodingRoundTrips) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(parse_query("a=1&b=x%20y+z&a&&c=%zz"),
              (Pairs{{"a", "1"}, {"b", "x y z"}, {"a", ""}, {"c", "%zz"}}));
    const std::string text = "caf\u00e9 & 50%/\u2603";
    EXPECT_EQ(url_encode("a b/c~"), "a%20b%2Fc~");
    EXPECT_EQ(percent_decode(url_encode(text), false), text);
    EXPECT_EQ(percent_decode("a+b", false), "a+b");
    EXPECT_TRUE(iequals("Content-Type", "content-TYPE"));
    EXPECT_FALSE(iequals("Content-Type", "Content-Typ"));
}

} // namespace
