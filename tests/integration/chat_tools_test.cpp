// The chat agent's local tools against the Gmail emulator, the real database and a fake
// Messages API: what each returns to the model and to the user, and what it changes.
#include "chat_tools.h"

#include "accounts.h"
#include "config.h"
#include "database.h"
#include "errors.h"
#include "fakes/fake_anthropic.h"
#include "setup_wizard.h"
#include "support/env.h"
#include "support/gmail_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

using namespace backend;
using testsupport::FakeAnthropic;
using testsupport::FakeReply;
using testsupport::GmailFixture;
using Json = nlohmann::json;

namespace {

constexpr const char* API_KEY = "sk-ant-chat-tools";

class ChatToolsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        support::env_set("ANTHROPIC_API_KEY", API_KEY);
        support::env_set("ANTHROPIC_BASE_URL", model.base_url());
        clear_settings_cache();
        init_db();
        create_missing_labels(*get_account_manager()->get_client("work"));
    }
    void TearDown() override {
        support::env_unset("ANTHROPIC_API_KEY");
        support::env_unset("ANTHROPIC_BASE_URL");
    }

    std::string receive(const std::string& from, const std::string& subject,
                        const std::string& text = "Hello", bool record = true) {
        sandbox::NewMessage m;
        m.from = from;
        m.to = own();
        m.subject = subject;
        m.text = text;
        const std::string id = gmail.emulator().add_message(m);
        if (record) {
            EmailRecord r;
            r.account_name = "work";
            r.gmail_msg_id = id;
            const auto lt = from.find('<');
            r.sender_email =
                lt == std::string::npos ? from : from.substr(lt + 1, from.size() - lt - 2);
            r.subject = subject;
            r.received_at = support::db_now();
            r.classified_label = "newsletters";
            r.classifier_used = "heuristic";
            upsert_email_record(r);
        }
        return id;
    }

    std::set<std::string> labels_of(const std::string& id) {
        const auto names = gmail.emulator().label_names(id);
        return {names.begin(), names.end()};
    }

    void refuse_for_good(const std::string& method, const std::string& path) {
        gmail.emulator().add_fault({.method = method,
                                    .path = path,
                                    .status = 500,
                                    .count = backend::detail::call_policy().attempts});
    }

    static ToolResult run(const std::string& tool, const Json& input) {
        return execute_tool(tool, input, "work");
    }

    std::string own() { return gmail.emulator().email(); }

    GmailFixture gmail;
    FakeAnthropic model;
};

} // namespace

TEST_F(ChatToolsTest, TheSevenDefinitionsAndTheirDispatch) {
    const Json tools = tool_schemas();
    std::vector<std::string> names;
    for (const auto& t : tools) {
        names.push_back(t["name"]);
        EXPECT_EQ(t["input_schema"]["type"], "object") << t["name"];
        EXPECT_FALSE(t["description"].get<std::string>().empty());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"search_emails", "get_email_detail", "label_emails",
                                               "archive_emails", "find_follow_ups", "get_stats",
                                               "compose_with_voice"}));
    EXPECT_EQ(tools[0]["input_schema"]["required"], Json::array({"query"}));
    EXPECT_EQ(tools[0]["input_schema"]["properties"]["max_results"]["maximum"], 50);
    EXPECT_FALSE(tools[4]["input_schema"].contains("required")) << "find_follow_ups needs nothing";
    EXPECT_EQ(WRITE_TOOLS, (std::set<std::string>{"label_emails", "archive_emails"}));
    try {
        run("send_everything", Json::object());
        FAIL() << "an unknown tool runs nothing";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Unknown tool: send_everything");
    }
    EXPECT_THROW(run("search_emails", Json::object()), std::exception) << "query is required";
}

TEST_F(ChatToolsTest, SearchListsAtMostFiftyAsATableAndCountsWhatCouldNotBeFetched) {
    std::vector<std::string> ids;
    for (int i = 0; i < 55; ++i)
        ids.push_back(
            receive("Shop <deals@shop.example>", "Deal\t" + std::to_string(i), "Big sale", false));
    const ToolResult capped =
        run("search_emails", {{"query", "from:deals@shop.example"}, {"max_results", 80}});
    EXPECT_EQ(capped.summary, "50 matches");
    const auto lines = std::count(capped.content.begin(), capped.content.end(), '\n');
    EXPECT_EQ(lines, 50) << "a header line and 50 rows";
    EXPECT_EQ(capped.content.substr(0, capped.content.find('\n')),
              "msg_id\tthread_id\tsender_name\tsender_email\tsubject\tsnippet\treceived_at");
    EXPECT_NE(capped.content.find("\tDeal 54\t"), std::string::npos)
        << "a tab in a value is a blank";
    EXPECT_NE(capped.content.find("+00:00"), std::string::npos);

    const ToolResult none = run("search_emails", {{"query", "from:nobody@nowhere.example"}});
    EXPECT_EQ(none.content, "(no rows)");
    EXPECT_EQ(none.summary, "0 matches");

    receive("Ana Lima <ana@lima.br>", "Only one", "Hi", false);
    refuse_for_good("GET", "*/messages/" + ids.back()); // listed first: the newest
    EXPECT_EQ(run("search_emails", {{"query", "from:ana@lima.br"}}).summary, "1 match");
    const ToolResult partly =
        run("search_emails", {{"query", "from:deals@shop.example"}, {"max_results", 3}});
    EXPECT_EQ(partly.summary, "2 matches, 1 failed");
    EXPECT_NE(partly.content.find("\n\nNote: 1 message(s) matched the query but could not be "
                                  "fetched."),
              std::string::npos);
}

TEST_F(ChatToolsTest, DetailShowsThePlainTextCutAtFourThousandCharacters) {
    const std::string exact = receive("Ana Lima <ana@lima.br>", "Exact", std::string(4000, 'x'));
    // Multi-byte characters count as one each.
    const std::string longer =
        receive("Ana Lima <ana@lima.br>", "Longer", std::string(3999, 'y') + "\u00e9\u00e9");
    const ToolResult whole = run("get_email_detail", {{"msg_id", exact}});
    EXPECT_EQ(whole.summary, "Message " + exact);
    EXPECT_EQ(whole.content.rfind("msg_id: " + exact + "\nthread_id: ", 0), 0u);
    EXPECT_NE(whole.content.find("\nfrom: Ana Lima <ana@lima.br>\nsubject: Exact\nreceived_at: "),
              std::string::npos);
    EXPECT_NE(whole.content.find("\nlabels: ['INBOX', 'UNREAD']"), std::string::npos)
        << whole.content.substr(0, 300);
    EXPECT_TRUE(whole.content.ends_with("\nbody_text: " + std::string(4000, 'x')));
    const ToolResult cut = run("get_email_detail", {{"msg_id", longer}});
    EXPECT_TRUE(cut.content.ends_with(std::string(3999, 'y') + "\u00e9\n…(truncated)"));
    EXPECT_THROW(run("get_email_detail", {{"msg_id", "ffffffffffffffff"}}), GmailHttpError);
}

TEST_F(ChatToolsTest, LabellingIntoACategoryAVipLabelOrAMissingOne) {
    const std::string a = receive("Ana Lima <ana@lima.br>", "One");
    const std::string b = receive("Ana Lima <ANA@lima.br>", "Two");
    const std::string c = receive("Bo Chen <bo@chen.org>", "Three");
    const std::string unrecorded = receive("Cy <cy@x.org>", "Four", "Hi", false);

    // Into the VIP label: each distinct sender confirmed once, categories untouched.
    run("label_emails", {{"msg_ids", {a, b}}, {"label_name", "Nimbal/Newsletters"}});
    const ToolResult vip =
        run("label_emails", {{"msg_ids", {a, b, c, unrecorded}}, {"label_name", "Nimbal/VIP"}});
    EXPECT_EQ(vip.summary, "labeled 4/4 as Nimbal/VIP");
    EXPECT_EQ(vip.content, vip.summary);
    std::vector<std::string> confirmed;
    for (const auto& e : list_vip_entries("work")) {
        EXPECT_EQ(e.status, "confirmed");
        confirmed.push_back(e.email);
    }
    std::sort(confirmed.begin(), confirmed.end());
    EXPECT_EQ(confirmed, (std::vector<std::string>{"ana@lima.br", "bo@chen.org"}));
    EXPECT_TRUE(labels_of(a).count("Nimbal/Newsletters")) << "the category label stays";
    EXPECT_EQ(find_email_record("work", a)->classified_label, "newsletters");

    // Into a category: the other category label goes, the record follows as a manual verdict;
    // one message Gmail refuses is listed and the others go on.
    refuse_for_good("POST", "*/messages/" + b + "/modify");
    const ToolResult sorted =
        run("label_emails", {{"msg_ids", {a, b, c}}, {"label_name", "Nimbal/Personal"}});
    EXPECT_EQ(sorted.summary, "labeled 2/3 as Nimbal/Personal (1 failed)");
    EXPECT_EQ(sorted.content, sorted.summary + "\nFailed message IDs: " + b);
    EXPECT_TRUE(labels_of(a).count("Nimbal/Personal"));
    EXPECT_FALSE(labels_of(a).count("Nimbal/Newsletters"));
    EXPECT_TRUE(labels_of(a).count("Nimbal/VIP")) << "VIP is no category";
    EXPECT_EQ(find_email_record("work", a)->classified_label, "personal");
    EXPECT_EQ(find_email_record("work", a)->classifier_used, "manual");
    EXPECT_EQ(find_email_record("work", b)->classified_label, "newsletters") << "refused";

    const ToolResult missing =
        run("label_emails", {{"msg_ids", {a}}, {"label_name", "Nimbal/Nope"}});
    EXPECT_EQ(missing.content, "Label not found in Gmail: 'Nimbal/Nope'");
    EXPECT_EQ(missing.summary, "label not found");
    EXPECT_THROW(run("label_emails", {{"msg_ids", Json::array()}, {"label_name", "Nimbal/VIP"}}),
                 std::exception);
}

TEST_F(ChatToolsTest, ArchivingListsEachFailureAndLeavesTheRecords) {
    const std::string a = receive("Ana Lima <ana@lima.br>", "One");
    const std::string b = receive("Bo Chen <bo@chen.org>", "Two");
    refuse_for_good("POST", "*/messages/" + b + "/modify");
    const ToolResult r = run("archive_emails", {{"msg_ids", {a, b}}});
    EXPECT_EQ(r.summary, "archived 1/2 (1 failed)");
    EXPECT_EQ(r.content.rfind(r.summary + "\nFailures:\n  " + b + ": ", 0), 0u) << r.content;
    EXPECT_FALSE(labels_of(a).count("INBOX"));
    EXPECT_TRUE(labels_of(b).count("INBOX"));
    EXPECT_FALSE(find_email_record("work", a)->dismissed_at) << "the dashboard keeps listing it";
}

TEST_F(ChatToolsTest, FollowUpsAreThreadsWhoseNewestMessageIsTheUsersOwn) {
    EXPECT_EQ(run("find_follow_ups", Json::object()).content, "No follow-ups detected.");
    const auto sent = [&](const std::string& to, const std::string& subject,
                          const std::string& thread = "") {
        sandbox::NewMessage m;
        m.from = "Jordan <" + own() + ">";
        m.to = to;
        m.subject = subject;
        m.text = "Any news?";
        m.labels = {"SENT"};
        m.thread_id = thread;
        const std::string id = gmail.emulator().add_message(m);
        return gmail.emulator().message_json(id)["threadId"].get<std::string>();
    };
    const std::string waiting = sent("client@corp.example", "Proposal");
    sent("client@corp.example", "Re: Proposal", waiting); // two of ours in one thread: one row
    const std::string answered = sent("ana@lima.br", "Dinner");
    sandbox::NewMessage reply;
    reply.from = "Ana <ana@lima.br>";
    reply.to = own();
    reply.subject = "Re: Dinner";
    reply.text = "Yes!";
    reply.thread_id = answered;
    gmail.emulator().add_message(reply);

    const ToolResult r = run("find_follow_ups", {{"days_back", 90}});
    EXPECT_EQ(r.summary, "1 thread(s) awaiting reply");
    EXPECT_EQ(r.content.substr(0, r.content.find('\n')),
              "thread_id\tsubject\tsent_at\tthread_size");
    EXPECT_NE(r.content.find("\n" + waiting + "\t"), std::string::npos);
    EXPECT_TRUE(r.content.ends_with("\t2")) << r.content;
    EXPECT_EQ(r.content.find(answered), std::string::npos);
}

TEST_F(ChatToolsTest, StatsCountTheStoredVerdictsPerConfiguredLabel) {
    receive("Ana Lima <ana@lima.br>", "One");
    receive("Bo Chen <bo@chen.org>", "Two");
    EmailRecord odd;
    odd.account_name = "work";
    odd.gmail_msg_id = "odd1";
    odd.received_at = support::db_now();
    odd.classified_label = "not_a_configured_key";
    upsert_email_record(odd);
    EmailRecord old = odd;
    old.gmail_msg_id = "old1";
    old.classified_label = "newsletters";
    old.received_at = "2020-01-01 00:00:00.000000";
    upsert_email_record(old);

    const ToolResult r = run("get_stats", {{"hours_back", 5000}});
    EXPECT_EQ(r.summary, "3 classified in last 720h") << "the window is cut to 30 days";
    EXPECT_EQ(r.content.substr(0, r.content.find('\n')), "label\tkey\tcount");
    EXPECT_NE(r.content.find("\nNimbal/Newsletters\tnewsletters\t2"), std::string::npos)
        << r.content;
    EXPECT_NE(r.content.find("\tpersonal\t0"), std::string::npos);
}

TEST_F(ChatToolsTest, ComposeWritesABodyOrAnswersWhatIsMissing) {
    EXPECT_EQ(run("compose_with_voice", {{"instructions", "  "}}).summary, "missing instructions");
    const ToolResult no_to = run("compose_with_voice", {{"instructions", "Say hi"}});
    EXPECT_EQ(no_to.content, "Error: 'to' is required for fresh emails (or pass 'reply_to_msg_id' "
                             "to make this a reply).");
    EXPECT_EQ(no_to.summary, "missing recipient");
    EXPECT_EQ(model.request_count(), 0u) << "nothing was asked of the model";

    model.enqueue(FakeReply::text("Hi Sam,\n\nLunch on Thursday?\n\nJordan"));
    const ToolResult fresh =
        run("compose_with_voice",
            {{"instructions", "Invite Sam to lunch"}, {"to", " sam@x.org "}, {"subject", "Lunch"}});
    EXPECT_EQ(fresh.summary, "fresh draft, 6 words");
    EXPECT_EQ(fresh.content,
              "DRAFT BODY (voice-aware \u2014 pass to create_draft to persist):\n\nHi Sam,\n\n"
              "Lunch on Thursday?\n\nJordan\n\nMETADATA: {'mode': 'fresh', 'to': 'sam@x.org', "
              "'subject': 'Lunch'}");

    const ToolResult gone = run("compose_with_voice", {{"instructions", "Thank them"},
                                                       {"reply_to_msg_id", "ffffffffffffffff"}});
    EXPECT_EQ(gone.summary, "message not found");
    EXPECT_EQ(gone.content, "Error: message 'ffffffffffffffff' not found in work. It may have been "
                            "deleted, archived to trash, or belongs to a different account.");
}
