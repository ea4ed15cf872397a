#include "support/yaml_json.h"

#include <gtest/gtest.h>

using namespace support;
using nlohmann::ordered_json;

TEST(YamlJson, PlainScalarsResolveQuotedOnesStayText) {
    const auto doc = yaml_to_json(R"(
a: true
b: "true"
c: 42
d: '42'
e: 1.5
f: ~
g:
h: yes
i: hello world
j: -7
)");
    EXPECT_EQ(doc["a"], true);
    EXPECT_EQ(doc["b"], "true");
    EXPECT_EQ(doc["c"], 42);
    EXPECT_EQ(doc["d"], "42");
    EXPECT_EQ(doc["e"], 1.5);
    EXPECT_TRUE(doc["f"].is_null());
    EXPECT_TRUE(doc["g"].is_null());
    EXPECT_EQ(doc["h"], true);
    EXPECT_EQ(doc["i"], "hello world");
    EXPECT_EQ(doc["j"], -7);
}

TEST(YamlJson, RoundTripKeepsTypesOrderAndText) {
    ordered_json doc = ordered_json::object();
    doc["zeta"] = "first key";
    doc["alpha"] = ordered_json::array({"yes", "null", "", "12", "a: b", "- dash", "#hash",
                                        "multi\nline", "caf\u00e9 \U0001F600", "  padded  "});
    doc["nested"] = {
        {"flag", false}, {"n", 3}, {"empty", ordered_json::array()}, {"none", nullptr}};
    const std::string text = json_to_yaml(doc);
    EXPECT_EQ(text.find("zeta"), 0u) << "key order kept";
    EXPECT_NE(text.find("caf\u00e9"), std::string::npos) << "UTF-8 kept";
    EXPECT_EQ(yaml_to_json(text), doc) << text;
}

TEST(YamlJson, MalformedInputThrows) {
    EXPECT_THROW(yaml_to_json("a: [1, 2"), std::runtime_error);
}
