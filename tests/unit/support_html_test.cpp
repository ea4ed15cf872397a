// HTML character references and escaping.
#include "support/html.h"

#include <gtest/gtest.h>

using namespace support;

namespace {

TEST(HtmlUnescape, References) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"&amp;&lt;&gt;&quot;&#39;", "&<>\"'"},
        {"&ampx &notit; &notin;", "&x \u00acit; \u2209"},
        {"&NotNestedGreaterGreater;", "\u2aa2\u0338"},
        {"&#0; &#x110000; &#xD800;", "\ufffd \ufffd \ufffd"},
        {"&#128; &#x9F;", "\u20ac \u0178"},
        {"&#1; end", " end"},
        {"&unknown; & &# &#x;", "&unknown; & &# &#x;"},
        {"&copy2026", "\u00a92026"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(html_unescape(c.in), c.out) << c.in;
    EXPECT_EQ(html_escape("<a href=\"x\">'&'</a>"),
              "&lt;a href=&quot;x&quot;&gt;&#x27;&amp;&#x27;&lt;/a&gt;");
}

} // namespace
