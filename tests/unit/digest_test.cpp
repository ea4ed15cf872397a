// The digest e-mail, read back through an independent HTML parser (Python's html.parser):
// layout, texts, inline styles, escaping of hostile input, dates without leading zeros.
#include "digest.h"
#include "support/env.h"
#include "support/subprocess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <set>
#include <utility>

using namespace backend;
using namespace support;
using namespace std::chrono;
using Json = nlohmann::json;

namespace {

// Builds a tree of {"tag","attrs","children"} (text nodes as strings) with character references
// decoded; an end tag that does not close the innermost open element is reported.
// Builds, for each document of a JSON list, a tree of {"tag","attrs","children"} (text nodes
// as strings) with character references decoded; an end tag that does not close the innermost
// open element is reported.
constexpr const char* PARSER = R"PY(
import json, sys
from html.parser import HTMLParser
VOID = {"meta", "br", "img", "hr", "input", "link", "area", "base", "col", "embed", "source", "wbr"}
class Tree(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.root = {"tag": "#document", "attrs": {}, "children": []}
        self.stack = [self.root]
        self.doctype = None
        self.errors = []
    def handle_decl(self, decl):
        self.doctype = decl
    def handle_starttag(self, tag, attrs):
        node = {"tag": tag, "attrs": dict(attrs), "children": []}
        self.stack[-1]["children"].append(node)
        if tag not in VOID:
            self.stack.append(node)
    def handle_startendtag(self, tag, attrs):
        self.stack[-1]["children"].append({"tag": tag, "attrs": dict(attrs), "children": []})
    def handle_endtag(self, tag):
        if len(self.stack) > 1 and self.stack[-1]["tag"] == tag:
            self.stack.pop()
        else:
            self.errors.append("unexpected </%s>" % tag)
    def handle_data(self, data):
        self.stack[-1]["children"].append(data)
out = []
for document in json.loads(sys.stdin.buffer.read().decode("utf-8")):
    tree = Tree()
    tree.feed(document)
    tree.close()
    out.append({"doctype": tree.doctype, "root": tree.root, "errors": tree.errors,
                "unclosed": [n["tag"] for n in tree.stack[1:]]})
json.dump(out, sys.stdout)
)PY";

struct Parsed {
    std::string doctype;
    Json root;
};

// One parser run for all documents: starting Python is the slow part.
std::vector<Parsed> parse_html(const std::vector<std::string>& documents) {
    const auto result = run_command({"python3", "-c", PARSER}, seconds(60), Json(documents).dump());
    if (result.exit_code != 0) throw std::runtime_error("HTML parser failed: " + result.err);
    std::vector<Parsed> parsed;
    const Json out = Json::parse(result.out);
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i]["errors"], Json::array()) << documents[i];
        EXPECT_EQ(out[i]["unclosed"], Json::array()) << documents[i];
        parsed.push_back({out[i]["doctype"].is_string() ? out[i]["doctype"].get<std::string>() : "",
                          out[i]["root"]});
    }
    return parsed;
}

Parsed parse_html(const std::string& document) {
    return parse_html(std::vector{document}).at(0);
}

// Child elements, whitespace-only text left out.
std::vector<Json> elements(const Json& node) {
    std::vector<Json> out;
    for (const auto& child : node["children"])
        if (child.is_object()) out.push_back(child);
    return out;
}

std::string text(const Json& node) {
    if (node.is_string()) return node.get<std::string>();
    std::string out;
    for (const auto& child : node["children"])
        out += text(child);
    return out;
}

std::string trimmed(std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.erase(0, 1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.pop_back();
    return s;
}

using Declarations = std::vector<std::pair<std::string, std::string>>;

// "a: 1; b:2" -> {{"a","1"},{"b","2"}}, in order.
Declarations style_of(const Json& node) {
    Declarations out;
    if (!node["attrs"].contains("style")) return out;
    const std::string style = node["attrs"]["style"].get<std::string>();
    size_t start = 0;
    while (start < style.size()) {
        size_t end = style.find(';', start);
        if (end == std::string::npos) end = style.size();
        const std::string decl = style.substr(start, end - start);
        const size_t colon = decl.find(':');
        if (colon != std::string::npos)
            out.emplace_back(trimmed(decl.substr(0, colon)), trimmed(decl.substr(colon + 1)));
        start = end + 1;
    }
    return out;
}

Declarations message_row_style(const std::string& accent) {
    return {{"margin-bottom", "14px"},
            {"padding", "12px 14px"},
            {"background", "#f9fafb"},
            {"border-radius", "6px"},
            {"border-left", "3px solid " + accent}};
}

const Declarations NAME_STYLE = {
    {"font-size", "13px"}, {"font-weight", "600"}, {"color", "#111827"}};
const Declarations SUBJECT_STYLE = {
    {"font-size", "13px"}, {"font-weight", "500"}, {"color", "#374151"}};

LocalDateTime at(int y, unsigned m, unsigned d, int hour, int minute) {
    return LocalDateTime{local_days{year{y} / month{m} / day{d}}} + hours(hour) + minutes(minute);
}

DigestData empty_digest() {
    DigestData d;
    d.account_email = "me@example.com";
    d.generated_at = at(2025, 3, 3, 7, 5);
    return d;
}

DigestData full_digest() {
    DigestData d = empty_digest();
    d.summary = "Good morning, Master Tobrin. Two matters await.";
    d.important = {{"Ada Lovelace", "ada@example.com", "Board meeting", "Agenda attached"},
                   {"", "cfo@example.com", "Budget", "Numbers inside"}};
    d.action_items = {{"Bob", "bob@example.com", "Sign the form", "Please sign by Friday"}};
    d.personal = {{"Mum", "mum@example.com", "Sunday lunch", "Are you coming?"}};
    d.follow_ups = {{"Contract draft", "Legal <legal@example.com>"}};
    d.vip_candidates = {{"Carol", "carol@example.com", 4}};
    d.stats = {{"orders", 2},        {"receipts", 1}, {"newsletters", 5}, {"promotions", 7},
               {"notifications", 3}, {"noise", 9},    {"work", 100}};
    return d;
}

// The card's three blocks: header, content, footer.
struct Blocks {
    Json header, content, footer;
};

Blocks blocks_of(const Parsed& parsed) {
    const auto top = elements(parsed.root);
    EXPECT_EQ(top.size(), 1u);
    const auto html_children = elements(top.at(0));
    EXPECT_EQ(html_children.size(), 2u);
    const auto body_children = elements(html_children.at(1));
    EXPECT_EQ(body_children.size(), 1u) << "one card inside the body";
    const auto card = elements(body_children.at(0));
    EXPECT_EQ(card.size(), 3u);
    return {card.at(0), card.at(1), card.at(2)};
}

// The headings of the content block's sections, in order.
std::vector<std::string> section_headings(const Json& content) {
    std::vector<std::string> out;
    for (const auto& block : elements(content)) {
        const auto inner = elements(block);
        if (style_of(block) == Declarations{{"margin-bottom", "28px"}} && !inner.empty())
            out.push_back(trimmed(text(inner[0])));
    }
    return out;
}

} // namespace

TEST(DigestHtml, DocumentHeaderAndFooter) {
    const DigestData data = full_digest();
    const std::string html = build_html(data);
    const Parsed parsed = parse_html(html);
    EXPECT_EQ(parsed.doctype, "DOCTYPE html");

    const auto html_el = elements(parsed.root).at(0);
    ASSERT_EQ(html_el["tag"], "html");
    const auto head = elements(html_el).at(0);
    ASSERT_EQ(head["tag"], "head");
    ASSERT_EQ(elements(head).size(), 1u) << "the head holds only the charset";
    EXPECT_EQ(elements(head)[0]["tag"], "meta");
    EXPECT_EQ(elements(head)[0]["attrs"], (Json{{"charset", "utf-8"}}));

    const auto body = elements(html_el).at(1);
    EXPECT_EQ(style_of(body),
              (Declarations{
                  {"margin", "0"},
                  {"padding", "0"},
                  {"background", "#f3f4f6"},
                  {"font-family", "-apple-system, BlinkMacSystemFont, 'Segoe UI', sans-serif"}}));
    EXPECT_EQ(style_of(elements(body).at(0)),
              (Declarations{{"max-width", "580px"},
                            {"margin", "24px auto"},
                            {"background", "#ffffff"},
                            {"border-radius", "10px"},
                            {"overflow", "hidden"},
                            {"box-shadow", "0 1px 4px rgba(0,0,0,.08)"}}));

    const Blocks b = blocks_of(parsed);
    EXPECT_EQ(style_of(b.header),
              (Declarations{{"background", "#111827"}, {"padding", "24px 28px"}}));
    const auto lines = elements(b.header);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(text(lines[0]), "📬 Gmail Briefing");
    EXPECT_EQ(style_of(lines[0]),
              (Declarations{{"font-size", "22px"}, {"font-weight", "700"}, {"color", "#ffffff"}}));
    EXPECT_EQ(text(lines[1]), "Monday, March 3 · 7:05 AM");
    EXPECT_EQ(style_of(lines[1]),
              (Declarations{{"font-size", "13px"}, {"color", "#9ca3af"}, {"margin-top", "4px"}}));
    EXPECT_EQ(text(lines[2]), "me@example.com");
    EXPECT_EQ(style_of(lines[2]),
              (Declarations{{"font-size", "12px"}, {"color", "#6b7280"}, {"margin-top", "2px"}}));

    EXPECT_EQ(style_of(b.content), (Declarations{{"padding", "24px 28px"}}));
    EXPECT_EQ(text(b.footer), "Sorvane · Briefing sent daily at 7am weekdays");
    EXPECT_EQ(style_of(b.footer), (Declarations{{"padding", "14px 28px"},
                                                {"background", "#f9fafb"},
                                                {"border-top", "1px solid #e5e7eb"},
                                                {"font-size", "11px"},
                                                {"color", "#9ca3af"}}));
}

TEST(DigestHtml, SectionsRowsAndCountsStrip) {
    const Parsed parsed = parse_html(build_html(full_digest()));
    const Blocks b = blocks_of(parsed);
    const auto content = elements(b.content);
    ASSERT_EQ(content.size(), 7u) << "summary, five sections, counts strip";

    EXPECT_EQ(content[0]["attrs"]["class"], "briefing-summary");
    EXPECT_EQ(text(content[0]), "Good morning, Master Tobrin. Two matters await.");
    EXPECT_EQ(style_of(content[0]), (Declarations{{"background", "#fafbfc"},
                                                  {"border", "1px solid #e3e6eb"},
                                                  {"border-radius", "6px"},
                                                  {"padding", "14px 16px"},
                                                  {"margin-bottom", "16px"},
                                                  {"line-height", "1.5"},
                                                  {"font-size", "14px"},
                                                  {"color", "#1f2937"}}));

    EXPECT_EQ(section_headings(b.content),
              (std::vector<std::string>{"🌟 Important (2)", "⚡ Action Needed (1)", "📥 Personal (1)",
                                        "👀 Follow Up (1)", "⭐ Potential VIPs (1)"}));
    const auto heading = elements(content[1]).at(0);
    EXPECT_EQ(style_of(heading), (Declarations{{"font-size", "13px"},
                                               {"font-weight", "700"},
                                               {"letter-spacing", ".08em"},
                                               {"text-transform", "uppercase"},
                                               {"color", "#6b7280"},
                                               {"border-bottom", "1px solid #e5e7eb"},
                                               {"padding-bottom", "6px"},
                                               {"margin-bottom", "14px"}}));
    const auto count_span = elements(heading).at(0);
    EXPECT_EQ(count_span["tag"], "span");
    EXPECT_EQ(text(count_span), "(2)");
    EXPECT_EQ(style_of(count_span), (Declarations{{"color", "#9ca3af"}, {"font-weight", "400"}}));

    // Important rows carry the red accent, the other message lists the grey one.
    const auto important = elements(content[1]);
    ASSERT_EQ(important.size(), 3u);
    EXPECT_EQ(style_of(important[1]), message_row_style("#dc2626"));
    const auto lines = elements(important[1]);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(text(lines[0]), "Ada Lovelace");
    EXPECT_EQ(style_of(lines[0]), NAME_STYLE);
    EXPECT_EQ(text(lines[1]), "ada@example.com");
    EXPECT_EQ(
        style_of(lines[1]),
        (Declarations{{"font-size", "12px"}, {"color", "#6b7280"}, {"margin-bottom", "4px"}}));
    EXPECT_EQ(text(lines[2]), "Board meeting");
    EXPECT_EQ(style_of(lines[2]), SUBJECT_STYLE);
    EXPECT_EQ(text(lines[3]), "Agenda attached");
    EXPECT_EQ(style_of(lines[3]), (Declarations{{"font-size", "12px"},
                                                {"color", "#9ca3af"},
                                                {"margin-top", "3px"},
                                                {"white-space", "nowrap"},
                                                {"overflow", "hidden"},
                                                {"text-overflow", "ellipsis"},
                                                {"max-width", "480px"}}));
    // A sender without a display name shows the address on both lines.
    const auto nameless = elements(important[2]);
    EXPECT_EQ(text(nameless[0]), "cfo@example.com");
    EXPECT_EQ(text(nameless[1]), "cfo@example.com");
    EXPECT_EQ(style_of(elements(content[2]).at(1)), message_row_style("#d1d5db"));
    EXPECT_EQ(style_of(elements(content[3]).at(1)), message_row_style("#d1d5db"));

    const auto follow_up = elements(content[4]).at(1);
    EXPECT_EQ(style_of(follow_up), (Declarations{{"margin-bottom", "10px"},
                                                 {"padding", "10px 14px"},
                                                 {"background", "#fffbeb"},
                                                 {"border-radius", "6px"},
                                                 {"border-left", "3px solid #fbbf24"}}));
    ASSERT_EQ(elements(follow_up).size(), 2u);
    EXPECT_EQ(text(elements(follow_up)[0]), "Contract draft");
    EXPECT_EQ(style_of(elements(follow_up)[0]), SUBJECT_STYLE);
    EXPECT_EQ(text(elements(follow_up)[1]), "To: Legal <legal@example.com>");
    EXPECT_EQ(style_of(elements(follow_up)[1]),
              (Declarations{{"font-size", "12px"}, {"color", "#92400e"}, {"margin-top", "2px"}}));

    const auto vip = elements(content[5]).at(1);
    EXPECT_EQ(style_of(vip), (Declarations{{"margin-bottom", "10px"},
                                           {"padding", "10px 14px"},
                                           {"background", "#f0fdf4"},
                                           {"border-radius", "6px"},
                                           {"border-left", "3px solid #4ade80"}}));
    const auto vip_lines = elements(vip);
    ASSERT_EQ(vip_lines.size(), 3u);
    EXPECT_EQ(text(vip_lines[0]), "Carol");
    EXPECT_EQ(style_of(vip_lines[0]), NAME_STYLE);
    EXPECT_EQ(text(vip_lines[1]), "carol@example.com · 4 emails in 30 days");
    EXPECT_EQ(style_of(vip_lines[1]), (Declarations{{"font-size", "12px"}, {"color", "#6b7280"}}));
    EXPECT_EQ(text(vip_lines[2]), "To confirm: POST to /api/vips with action=confirm.");
    EXPECT_EQ(style_of(vip_lines[2]),
              (Declarations{{"font-size", "11px"}, {"color", "#4b5563"}, {"margin-top", "4px"}}));

    // Counts strip: the total includes keys without a pill ("work").
    const auto strip = content[6];
    EXPECT_EQ(style_of(strip), (Declarations{{"margin-top", "8px"},
                                             {"padding-top", "20px"},
                                             {"border-top", "1px solid #e5e7eb"}}));
    const auto strip_items = elements(strip);
    ASSERT_EQ(strip_items.size(), 7u);
    EXPECT_EQ(text(strip_items[0]), "Auto-sorted last 24h · 127 total");
    EXPECT_EQ(style_of(strip_items[0]), (Declarations{{"font-size", "12px"},
                                                      {"font-weight", "700"},
                                                      {"letter-spacing", ".08em"},
                                                      {"text-transform", "uppercase"},
                                                      {"color", "#9ca3af"},
                                                      {"margin-bottom", "10px"}}));
    const std::vector<std::string> pills = {"📦 Orders: 2",        "🧾 Receipts: 1",
                                            "📰 Newsletters: 5",   "🏷️ Promotions: 7",
                                            "🔔 Notifications: 3", "🗑️ Noise: 9"};
    for (size_t i = 0; i < pills.size(); ++i) {
        const auto pill = strip_items[i + 1];
        EXPECT_EQ(pill["tag"], "span");
        EXPECT_EQ(text(pill), pills[i]);
        ASSERT_EQ(elements(pill).size(), 1u);
        EXPECT_EQ(elements(pill)[0]["tag"], "strong") << "the count is bold";
        Declarations style = style_of(pill);
        EXPECT_EQ(style.front(), (std::pair<std::string, std::string>{"display", "inline-block"}));
        style.erase(style.begin());
        EXPECT_EQ(style, (Declarations{{"margin", "3px 6px 3px 0"},
                                       {"padding", "4px 10px"},
                                       {"background", "#f3f4f6"},
                                       {"border-radius", "20px"},
                                       {"font-size", "12px"},
                                       {"color", "#374151"}}));
    }
}

TEST(DigestHtml, InboxZeroShowsTheBoxAndTheStripButNoSection) {
    struct Case {
        const char* name;
        std::optional<std::string> summary;
        bool only_vip;
        std::vector<std::string> expected_blocks; // "summary", "zero", "strip", section headings
    } cases[] = {
        {"nothing at all", std::nullopt, false, {"zero", "strip"}},
        {"summary first", "All quiet, sir.", false, {"summary", "zero", "strip"}},
        {"only VIP candidates", std::nullopt, true, {"⭐ Potential VIPs (1)", "strip"}},
    };
    std::vector<std::string> documents;
    for (const auto& c : cases) {
        DigestData d = empty_digest();
        d.summary = c.summary;
        d.stats = {{"noise", 4}}; // counts never end inbox zero
        if (c.only_vip) d.vip_candidates = {{"dana@example.com", "dana@example.com", 3}};
        EXPECT_EQ(d.is_inbox_zero(), !c.only_vip) << c.name;
        documents.push_back(build_html(d));
    }
    const auto parsed = parse_html(documents);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const Blocks b = blocks_of(parsed.at(i));
        std::vector<std::string> seen;
        for (const auto& block : elements(b.content)) {
            const std::string t = trimmed(text(block));
            if (block["attrs"].contains("class"))
                seen.push_back("summary");
            else if (t.rfind("🎉", 0) == 0) {
                seen.push_back("zero");
                EXPECT_EQ(t,
                          "🎉 Inbox zero. No new personal or action emails in the last 24 hours.");
                EXPECT_EQ(elements(block).at(0)["tag"], "strong");
                EXPECT_EQ(text(elements(block).at(0)), "Inbox zero.");
                EXPECT_EQ(style_of(block), (Declarations{{"text-align", "center"},
                                                         {"padding", "32px 0"},
                                                         {"color", "#6b7280"},
                                                         {"font-size", "14px"}}));
            } else if (t.rfind("Auto-sorted", 0) == 0) {
                seen.push_back("strip");
                EXPECT_EQ(text(elements(block).at(0)), "Auto-sorted last 24h · 4 total");
                EXPECT_EQ(text(elements(block).at(1)), "📦 Orders: 0") << "missing keys count 0";
            } else
                seen.push_back(trimmed(text(elements(block).at(0))));
        }
        EXPECT_EQ(seen, c.expected_blocks);
    }
}

TEST(DigestHtml, HostileTextIsShownLiterallyNeverAsMarkup) {
    const std::vector<std::string> hostile = {
        "<b>Win</b> & save",
        "\"><script>alert(1)</script>",
        "' onmouseover='alert(1)",
        "</div></div><img src=x onerror=alert(1)>",
        "&amp; already escaped &#x27;",
        "<!-- comment --> <![CDATA[x]]>",
    };
    std::vector<std::string> documents;
    for (const auto& evil : hostile) {
        DigestData d = empty_digest();
        d.account_email = evil;
        d.summary = evil;
        d.important = {{evil, evil, evil, evil}};
        d.follow_ups = {{evil, evil}};
        d.vip_candidates = {{evil, evil, 3}};
        documents.push_back(build_html(d));
    }
    const auto documents_parsed = parse_html(documents);
    for (size_t i = 0; i < hostile.size(); ++i) {
        const std::string& evil = hostile[i];
        SCOPED_TRACE(evil);
        const Parsed& parsed = documents_parsed.at(i);

        // Only the digest's own elements exist, and the texts read back exactly.
        std::set<std::string> tags;
        std::function<void(const Json&)> collect = [&](const Json& node) {
            for (const auto& child : elements(node)) {
                tags.insert(child["tag"].get<std::string>());
                for (const auto& [name, value] : child["attrs"].items())
                    EXPECT_TRUE(name == "style" || name == "class" || name == "charset") << name;
                collect(child);
            }
        };
        collect(parsed.root);
        EXPECT_EQ(tags,
                  (std::set<std::string>{"html", "head", "meta", "body", "div", "span", "strong"}));

        const Blocks b = blocks_of(parsed);
        EXPECT_EQ(text(elements(b.header).at(2)), evil);
        const auto content = elements(b.content);
        ASSERT_EQ(content.size(), 5u) << "summary, three sections, strip";
        EXPECT_EQ(text(content[0]), evil);
        const auto row = elements(elements(content[1]).at(1));
        ASSERT_EQ(row.size(), 4u);
        for (const auto& line : row)
            EXPECT_EQ(text(line), evil);
        const auto follow_up = elements(elements(content[2]).at(1));
        EXPECT_EQ(text(follow_up.at(0)), evil);
        EXPECT_EQ(text(follow_up.at(1)), "To: " + evil);
        const auto vip = elements(elements(content[3]).at(1));
        EXPECT_EQ(text(vip.at(0)), evil);
        EXPECT_EQ(text(vip.at(1)), evil + " · 3 emails in 30 days");
    }
    // The single quote uses the hexadecimal reference.
    DigestData d = empty_digest();
    d.summary = "It's";
    const std::string html = build_html(d);
    EXPECT_NE(html.find("It&#x27;s"), std::string::npos);
    EXPECT_EQ(html.find("It's"), std::string::npos);
}

TEST(DigestDates, NoLeadingZerosAndTwelveHourClock) {
    struct Case {
        LocalDateTime when;
        const char* date;
        const char* time;
    } cases[] = {
        {at(2025, 3, 3, 7, 5), "Monday, March 3", "7:05 AM"},
        {at(2026, 1, 1, 0, 0), "Thursday, January 1", "12:00 AM"},
        {at(2026, 2, 28, 12, 30), "Saturday, February 28", "12:30 PM"},
        {at(2024, 2, 29, 13, 9), "Thursday, February 29", "1:09 PM"},
        {at(2025, 12, 31, 23, 59), "Wednesday, December 31", "11:59 PM"},
        {at(2025, 10, 19, 9, 0) + seconds(59) + microseconds(999999), "Sunday, October 19",
         "9:00 AM"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(digest_date_text(c.when), c.date);
        EXPECT_EQ(digest_time_text(c.when), c.time);
    }
    DigestData d = empty_digest();
    EXPECT_EQ(digest_subject(d), "📬 Gmail Briefing — Monday, March 3");
}

TEST(DigestDates, LocalNowIsTheMachinesWallClock) {
    // The zone of the machine comes from TZ; a fixed zone makes the offset known.
    const auto saved = env_lookup("TZ");
    env_set("TZ", "Etc/GMT-3"); // three hours east of UTC
    const auto utc = floor<seconds>(system_clock::now());
    const LocalDateTime local = local_now();
    if (saved)
        env_set("TZ", *saved);
    else
        env_unset("TZ");
    const auto offset = floor<seconds>(local.time_since_epoch()) - utc.time_since_epoch();
    EXPECT_NEAR(duration_cast<seconds>(offset).count(), 3 * 3600, 5);
}
