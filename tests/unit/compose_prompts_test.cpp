// The composer's pure parts: reply subject, References chain, Cc parsing, excerpt sampling and
// the prompts, line by line.
#include "compose.h"

#include "support/text.h"

#include <gtest/gtest.h>

#include <set>

using namespace backend;

namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        const size_t nl = text.find('\n', start);
        out.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        if (nl == std::string::npos) return out;
        start = nl + 1;
    }
}

std::string repeat(const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i)
        out += s;
    return out;
}

const std::string CLOSING_LINE =
    "Draft the reply now. Output ONLY the reply body, in first person, ready to send.";

} // namespace

TEST(ComposeReplySubject, AddsRePrefixUnlessAlreadyAReplyOrForward) {
    const std::pair<std::string, std::string> cases[] = {
        {"Lunch on Friday", "Re: Lunch on Friday"},
        {"  Lunch  ", "Re: Lunch"},
        {"RE: Lunch", "RE: Lunch"},
        {"re:Lunch", "re:Lunch"},
        {"fw: deck", "fw: deck"},
        {"Fwd : deck", "Fwd : deck"},
        {"FWD\t: deck", "FWD\t: deck"},
        {"Re: Re: loop", "Re: Re: loop"},
        {"", "Re: (no subject)"},
        {"   ", "Re: (no subject)"},
        {"Rex: the dog", "Re: Rex: the dog"},
        {"Regarding: budget", "Re: Regarding: budget"},
        {"Re - budget", "Re: Re - budget"},
        {"Forward: plan", "Re: Forward: plan"},
    };
    for (const auto& [subject, expected] : cases)
        EXPECT_EQ(detail::build_reply_subject(subject), expected) << '"' << subject << '"';
}

TEST(ComposeReferences, AppendsTheMessageIdOnceWithSingleBlanks) {
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"<a@x> <b@x>", "<c@x>", "<a@x> <b@x> <c@x>"},
        {"  <a@x>\r\n\t<b@x>  ", "<c@x>", "<a@x> <b@x> <c@x>"},
        {"<a@x> <b@x>", "<b@x>", "<a@x> <b@x>"},
        {"", "<c@x>", "<c@x>"},
        {"<a@x>", "", "<a@x>"},
        {"", "", ""},
        {"   ", "", ""},
    };
    for (const auto& [prior, id, expected] : cases)
        EXPECT_EQ(detail::build_references(prior, id), expected) << prior << " + " << id;
}

TEST(ComposeCc, ParsesEachAddressLowerCasedInHeaderOrder) {
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"", {}},
        {"Bo Chen <Bo@Chen.ORG>, ops@Example.com", {"bo@chen.org", "ops@example.com"}},
        {"a@x.com,", {"a@x.com"}},
        {" , , ", {}},
        // A comma inside a quoted display name belongs to the name, not to the list.
        {"\"Lee, Jordan\" <jordan@x.com>, ops@x.com", {"jordan@x.com", "ops@x.com"}},
    };
    for (const auto& [header, expected] : cases)
        EXPECT_EQ(detail::parse_cc(header), expected) << header;
}

TEST(ComposeExcerpts, SplitsAtBlankLinesTrimsAndDropsLevelOneHeadings) {
    EXPECT_TRUE(detail::sample_excerpts("", 3).empty());
    EXPECT_TRUE(detail::sample_excerpts(" \n\t\n ", 3).empty());
    EXPECT_EQ(detail::sample_excerpts("  Hi Ana,\nsee you then.\n\n \t \n\n\nCheers, J  ", 3),
              (std::vector<std::string>{"Hi Ana,\nsee you then.", "Cheers, J"}));
    EXPECT_EQ(detail::sample_excerpts("one\r\n\r\ntwo", 3),
              (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(
        detail::sample_excerpts("# Examples\nfirst line under heading\n\nKept\n\n## Kept heading\n"
                                "\n#hashtag kept",
                                3),
        (std::vector<std::string>{"Kept", "## Kept heading", "#hashtag kept"}));
    EXPECT_TRUE(detail::sample_excerpts("# Only a heading\n\n# Another", 3).empty());
    EXPECT_EQ(detail::sample_excerpts("a\n\nb\n\nc", 2).size(), 2u);
}

TEST(ComposeExcerpts, DrawsDistinctParagraphsAtRandomWhenThereAreMoreThanK) {
    const std::vector<std::string> paragraphs = {"p1", "p2", "p3", "p4", "p5", "p6"};
    std::string text;
    for (const auto& p : paragraphs)
        text += p + "\n\n";

    std::set<std::string> seen;
    std::set<std::vector<std::string>> selections;
    bool out_of_file_order = false;
    for (int draw = 0; draw < 200; ++draw) {
        const auto sample = detail::sample_excerpts(text, 3);
        ASSERT_EQ(sample.size(), 3u);
        EXPECT_EQ(std::set<std::string>(sample.begin(), sample.end()).size(), 3u) << "distinct";
        for (const auto& s : sample) {
            EXPECT_NE(std::find(paragraphs.begin(), paragraphs.end(), s), paragraphs.end());
            seen.insert(s);
        }
        out_of_file_order = out_of_file_order || !std::is_sorted(sample.begin(), sample.end());
        selections.insert(sample);
    }
    EXPECT_EQ(seen.size(), paragraphs.size()) << "every paragraph can be drawn";
    EXPECT_TRUE(out_of_file_order) << "kept in the order drawn";
    EXPECT_GT(selections.size(), 10u) << "no fixed seed";
}

TEST(ComposeExamplesSection, EmptyWhenBothLayersAreEmpty) {
    EXPECT_TRUE(detail::render_examples_section({}).empty());
    VoiceProfile only_headings;
    only_headings.examples_md = "# Examples\n";
    EXPECT_TRUE(detail::render_examples_section(only_headings).empty());
}

TEST(ComposeExamplesSection, ListsAccountThenCoreExcerptsWithNumberedMarkers) {
    VoiceProfile profile;
    profile.examples_md = "Hi Ana,\n\nCheers, J";
    profile.core_examples_md = "Best,\nJordan";
    const auto lines = detail::render_examples_section(profile);
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_FALSE(lines[0].empty());
    EXPECT_EQ(lines[0].back(), '\n') << "an empty line follows the lead line";
    EXPECT_EQ(lines[1], "Recent voice (this account):");
    EXPECT_EQ(lines[2], "--- EXAMPLE A1 ---\nHi Ana,\n");
    EXPECT_EQ(lines[3], "--- EXAMPLE A2 ---\nCheers, J\n");
    EXPECT_EQ(lines[4], "Core voice (deeper baseline across accounts):");
    EXPECT_EQ(lines[5], "--- EXAMPLE C1 ---\nBest,\nJordan\n");
    EXPECT_EQ(lines[6], "--- END EXAMPLES ---\n");

    VoiceProfile core_only;
    core_only.core_examples_md = "a\n\nb\n\nc";
    const auto core_lines = detail::render_examples_section(core_only);
    ASSERT_EQ(core_lines.size(), 5u) << "two core excerpts at most";
    EXPECT_EQ(core_lines[1], "Core voice (deeper baseline across accounts):");
    EXPECT_EQ(core_lines[2].rfind("--- EXAMPLE C1 ---\n", 0), 0u);
    EXPECT_EQ(core_lines[3].rfind("--- EXAMPLE C2 ---\n", 0), 0u);
}

TEST(ComposeSystemPrompt, ScaffoldThenPersonaThenRules) {
    const std::string scaffold = detail::SYSTEM_SCAFFOLD;
    EXPECT_EQ(scaffold.back(), '\n');
    EXPECT_NE(scaffold.find("Plain text. No markdown. No HTML."), std::string::npos);

    EXPECT_EQ(detail::assemble_system_prompt({}), scaffold);

    VoiceProfile profile;
    profile.persona_md = "\n  I am Jordan, a product lead.  \n";
    profile.rules_md = "Be brief.\n\nSign off with J.\n";
    EXPECT_EQ(detail::assemble_system_prompt(profile),
              scaffold + "\n" + "\n## PERSONA\n\nI am Jordan, a product lead." + "\n" +
                  "\n## RULES\n\nBe brief.\n\nSign off with J.");

    profile.persona_md = " \n\t";
    EXPECT_EQ(detail::assemble_system_prompt(profile),
              scaffold + "\n" + "\n## RULES\n\nBe brief.\n\nSign off with J.");
}

TEST(ComposeReplyPrompt, LinesInOrderWithoutExamples) {
    const auto prompt = detail::assemble_user_prompt(
        {}, "Ana Lima", "ana@lima.br", "Lunch?", "\n  Are you free on Friday?\n", "  Say yes  ");
    EXPECT_EQ(lines_of(prompt), (std::vector<std::string>{
                                    "Inbound email to reply to:",
                                    "From: Ana Lima <ana@lima.br>",
                                    "Subject: Lunch?",
                                    "Body:",
                                    "Are you free on Friday?",
                                    "",
                                    "User's instructions for this specific draft:",
                                    "Say yes",
                                    "",
                                    CLOSING_LINE,
                                }));
}

TEST(ComposeReplyPrompt, DefaultBriefWhenInstructionsAreAbsentOrBlank) {
    for (const std::optional<std::string>& instructions :
         {std::optional<std::string>(), std::optional<std::string>(" \n ")}) {
        const auto lines =
            lines_of(detail::assemble_user_prompt({}, "", "bo@x.com", "Hi", "", instructions));
        ASSERT_EQ(lines.size(), 10u);
        EXPECT_EQ(lines[1], "From:  <bo@x.com>");
        EXPECT_EQ(lines[4], "(no body)");
        EXPECT_EQ(lines[7], detail::DEFAULT_DRAFT_INSTRUCTIONS);
    }
}

TEST(ComposeReplyPrompt, CapsTheInboundBodyAtThreeThousandCharacters) {
    const std::string exact = repeat("é", INBOUND_BODY_CHAR_CAP);
    EXPECT_EQ(lines_of(detail::assemble_user_prompt({}, "A", "a@x", "S", exact, "ok"))[4], exact);

    const std::string longer = repeat("é", INBOUND_BODY_CHAR_CAP) + "tail";
    const auto lines = lines_of(detail::assemble_user_prompt({}, "A", "a@x", "S", longer, "ok"));
    EXPECT_EQ(lines[4], exact) << "cut after 3000 characters, not bytes";
    EXPECT_EQ(lines[5], "\u2026(truncated)");
    EXPECT_EQ(lines[6], "");
    EXPECT_EQ(lines[7], "User's instructions for this specific draft:");
}

TEST(ComposeReplyPrompt, ExamplesComeFirstWhenPresent) {
    VoiceProfile profile;
    profile.examples_md = "Cheers, J";
    const auto prompt = detail::assemble_user_prompt(profile, "A", "a@x", "S", "body", "ok");
    const auto section = detail::render_examples_section(profile);
    EXPECT_EQ(prompt.rfind(section[0], 0), 0u);
    EXPECT_NE(prompt.find("Recent voice (this account):\n--- EXAMPLE A1 ---\nCheers, J\n\n"
                          "--- END EXAMPLES ---\n\nInbound email to reply to:\n"),
              std::string::npos);
}

TEST(ComposeNewEmailPrompt, LinesInOrder) {
    EXPECT_EQ(lines_of(detail::assemble_new_email_prompt({}, "bo@x.com", "", "  Ask about Q3  ")),
              (std::vector<std::string>{
                  "Draft a brand-new email (not a reply).",
                  "To: bo@x.com",
                  "Subject: (no subject yet)",
                  "",
                  "User's brief — what they want the email to say:",
                  "Ask about Q3",
                  "",
                  "Write the body. Plain text only, no subject line, no headers.",
              }));
    EXPECT_EQ(lines_of(detail::assemble_new_email_prompt({}, "bo@x.com", "Q3 plan", "x"))[2],
              "Subject: Q3 plan");
}
