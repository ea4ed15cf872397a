// HTML character references, escaping, and the text of a document.
#include "support/html.h"

#include "support/text.h"

#include <gtest/gtest.h>

#include <string>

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

struct TextCase {
    const char* what;
    std::string html;
    std::string text;
};

void expect_texts(const std::vector<TextCase>& cases) {
    for (const auto& c : cases)
        EXPECT_EQ(html_to_text(c.html), c.text) << c.what << ": " << c.html;
}

TEST(HtmlToText, ScriptsStylesAndTheirLookalikes) {
    expect_texts({
        {"upper-case style, blank lines, reference",
         "<html><STYLE type='text/css'>p { color: red }</STYLE><p>Fish &amp; chips</p>\n\n\n\n"
         "<p>Chips</p>",
         "Fish & chips\n\nChips"},
        {"empty", "", ""},
        {"only markup", "<html><body></body></html>", ""},
        {"an empty pair of brackets is no tag", "a <> b", "a <> b"},
        {"a lone less-than sign", "a < b and c<3", "a < b and c<3"},
        {"only whole element names", "<scripted>kept</scripted>", "kept"},
        {"an end tag inside a script string", "<script>document.write('</div>')</script>after",
         "after"},
        {"a script never closed", "before<script>var x = 1;", "before"},
        {"attributes and spaces in the end tag", "<SCRIPT type=x>a</SCRIPT >b<style media=all>c",
         "b"},
        {"CDATA inside a style", "<style>/*<![CDATA[*/ p {} /*]]>*/</style>seen", "seen"},
        {"template", "<template><p>inert</p></template>shown", "shown"},
        {"head and title",
         "<html><head><title>Title</title><meta charset=utf-8></head>"
         "<body>body</body></html>",
         "body"},
        {"noscript is what a reader without scripts sees", "<noscript>no js</noscript>", "no js"},
        {"comments", "a<!-- hidden -->b<!---->c<!-->d<!--->e", "abcde"},
        {"Outlook's conditional comments",
         "<!--[if mso]><p>outlook</p><![endif]--><!--[if !mso]><!--><p>others</p><!--<![endif]-->",
         "others"},
        {"Word's downlevel-revealed conditionals",
         "<p><![if !supportLists]>1.&nbsp;<![endif]>First</p>", "1. First"},
        {"bogus comments", "<!DOCTYPE html>a<? pi ?>b</ x>c</>d<?xml version='1.0'?>e", "abcde"},
    });
}

TEST(HtmlToText, LayoutBecomesLinesAndBullets) {
    expect_texts({
        {"paragraphs stand apart", "<p>one</p><p>two</p>", "one\n\ntwo"},
        {"blocks end lines", "<div>a</div><div>b</div>c", "a\nb\nc"},
        {"a paragraph after a block", "<div>a</div><p>b</p><div>c</div>", "a\n\nb\n\nc"},
        {"headings", "<h1>Title</h1>text<h3>Sub</h3>more", "Title\n\ntext\n\nSub\n\nmore"},
        {"line breaks", "a<br>b<br/>c", "a\nb\nc"},
        {"breaks in a row leave one empty line", "a<br><br><br><br>b", "a\n\nb"},
        {"a break at the end of a block", "<div>a<br></div>b", "a\nb"},
        {"a rule", "a<hr>b", "a\nb"},
        {"whitespace collapses", "  a \n\t b  <span> c </span>\n", "a b c"},
        {"no space where the source had none", "<b>bold</b><i>italic</i>", "bolditalic"},
        {"no-break spaces are spaces", "a&nbsp;&nbsp;&nbsp;b<p>&nbsp;</p><p>c</p>", "a b\n\nc"},
        {"pre keeps its lines", "<p>Code:</p><pre>\n  if (x)\n\n    y();\n</pre>after",
         "Code:\n\n  if (x)\n\n    y();\n\nafter"},
        {"lists", "<ul><li>one<li>two</li></ul>", "- one\n- two"},
        {"numbered lists", "<ol><li>first</li><li>second</li></ol>", "1. first\n2. second"},
        {"nested lists are indented",
         "<ul><li>a<ol><li>b<li>c</ol></li><li>d<ul><li><ul><li><ul><li><ul><li>deep"
         "</ul></ul></ul></ul></ul>",
         "- a\n  1. b\n  2. c\n- d\n      - deep"},
        {"a list item outside a list", "<li>alone</li>", "- alone"},
        {"paragraphs in an item", "<ol><li><p>one</p><p>more</p></li><li>two</ol>",
         "1. one\n\nmore\n\n2. two"},
        {"table rows and cells",
         "<table><tr><th>Item</th><th>Qty</th></tr><tr><td>Widget<td>2</table>total",
         "Item\tQty\nWidget\t2\ntotal"},
        {"empty cells add no tabs at a line's start",
         "<table><tr><td></td><td>&nbsp;</td><td>x</td><td>y</td></tr></table>", "x\ty"},
        {"layout tables", "<table><tr><td><p>Hello</p></td></tr><tr><td>Bye</td></tr></table>",
         "Hello\n\nBye"},
        {"block quotes", "reply<blockquote>quoted</blockquote>", "reply\n\nquoted"},
        {"definition lists", "<dl><dt>Term<dd>Meaning</dl>", "Term\nMeaning"},
    });
}

TEST(HtmlToText, HiddenContentIsDropped) {
    expect_texts({
        {"a preheader", "<div style=\"display:none;max-height:0\">Preview text</div>Hello",
         "Hello"},
        {"any case, spaces, !important", "<span style='DISPLAY : None !important'>x</span>y", "y"},
        {"visibility", "<span style='visibility: hidden'>x</span>y", "y"},
        {"the hidden attribute", "<p hidden>x</p><p hidden=hidden>z</p>y", "y"},
        {"the last declaration counts", "<span style='display:none;display:inline'>x</span>", "x"},
        {"other styles stay", "<span style='mso-hide:all;color:#fff;font-size:0'>x</span>", "x"},
        {"a hidden block breaks no line", "a<div style='display:none'>b</div>c", "ac"},
        {"everything inside", "<div hidden><p>a<b>b</b></p><ul><li>c</ul></div>d", "d"},
    });
}

TEST(HtmlToText, CharactersAndReferences) {
    expect_texts({
        {"named and numeric", "Caf&eacute; &#233; &#xE9; &#x1F600;",
         "Caf\u00e9 \u00e9 \u00e9 "
         "\U0001F600"},
        {"HTML5's names", "&NotNestedGreaterGreater; &check; &apos;", "\u2aa2\u0338 \u2713 '"},
        {"legacy names without a semicolon", "&copy2026 &amp &lt3", "\u00a92026 & <3"},
        {"Windows-1252 numbers and impossible ones", "&#128; &#150; &#0; &#xD800;",
         "\u20ac \u2013 \ufffd \ufffd"},
        {"unknown names stay", "&unknown; & &# &#x; AT&T", "&unknown; & &# &#x; AT&T"},
        {"references never become markup",
         "&lt;b&gt;bold&lt;/b&gt; &amp;lt; &lt;!-- x --&gt; <&#115;cript>shown",
         "<b>bold</b> &lt; <!-- x --> <script>shown"},
        {"references in attributes", "<span style='display&#58;none'>x</span>y", "y"},
        {"a declared charset changes nothing", "<meta charset=iso-8859-1><p>Caf\u00e9</p>",
         "Caf\u00e9"},
        {"invalid UTF-8",
         "a\xff"
         "b\xe2\x82<p>c\xc0\xaf",
         "a\ufffdb\ufffd\ufffd\n\nc\ufffd\ufffd"},
        {"NUL", std::string("a\0b", 3), "ab"},
        {"a byte-order mark", "\xef\xbb\xbfhi", "hi"},
    });
}

TEST(HtmlToText, LimitsEndTheText) {
    // Only the first HTML_TEXT_MAX_BYTES bytes are read; a UTF-8 sequence cut there is dropped.
    std::string big(HTML_TEXT_MAX_BYTES - 1, 'x');
    big += "\u00e9<p>tail";
    EXPECT_EQ(html_to_text(big), std::string(HTML_TEXT_MAX_BYTES - 1, 'x'));

    auto nested = [](int depth, const std::string& inner) {
        std::string html;
        for (int i = 0; i < depth; ++i)
            html += "<div>";
        return html + inner;
    };
    EXPECT_EQ(html_to_text(nested(HTML_TEXT_MAX_DEPTH - 8, "deep")), "deep");
    EXPECT_EQ(html_to_text("before" + nested(HTML_TEXT_MAX_DEPTH + 8, "deep")), "before");

    auto tag_with = [](int attributes) {
        std::string html = "before<p";
        for (int i = 0; i < attributes; ++i)
            html += " a" + std::to_string(i) + "=1";
        return html + ">after";
    };
    EXPECT_EQ(html_to_text(tag_with(200)), "before\n\nafter");
    EXPECT_EQ(html_to_text(tag_with(4 * HTML_TEXT_MAX_ATTRIBUTES)), "before");
}

} // namespace
