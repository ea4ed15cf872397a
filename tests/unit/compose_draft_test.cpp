// Drafting against the Gmail emulator and a fake Messages API: the reply's threading fields,
// the one model request, and the error kinds callers tell apart.
#include "compose.h"

#include "accounts.h"
#include "classifier.h"
#include "config.h"
#include "errors.h"
#include "fakes/fake_anthropic.h"
#include "support/anthropic.h"
#include "support/env.h"
#include "support/gmail_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

using namespace backend;
using namespace support;
using testsupport::FakeAnthropic;
using testsupport::FakeReply;
using testsupport::GmailFixture;

namespace {

constexpr const char* API_KEY = "sk-ant-compose-test";

class ComposeDraftTest : public ::testing::Test {
  protected:
    void SetUp() override {
        env_set("ANTHROPIC_API_KEY", API_KEY);
        env_set("ANTHROPIC_BASE_URL", model.base_url());
        clear_settings_cache();
        model.require_api_key(API_KEY);
    }
    void TearDown() override {
        env_unset("ANTHROPIC_API_KEY");
        env_unset("ANTHROPIC_BASE_URL");
    }

    AccountConfig account() { return get_settings()->account(gmail.account()); }

    void remove_api_key() {
        env_unset("ANTHROPIC_API_KEY");
        clear_settings_cache();
    }

    std::string inbound() {
        sandbox::NewMessage m;
        m.from = "Ana Lima <Ana@Lima.BR>";
        m.to = gmail.emulator().email();
        m.cc = "\"Chen, Bo\" <bo@chen.org>, " + gmail.emulator().email();
        m.subject = "Lunch on Friday?";
        m.text = "Are you free on Friday?\n\nAna\n";
        m.message_id = "<m2@lima.br>";
        m.references = "<m0@lima.br> <m1@lima.br>";
        return gmail.emulator().add_message(m);
    }

    GmailFixture gmail;
    FakeAnthropic model;
};

} // namespace

TEST_F(ComposeDraftTest, DraftsAReplyThreadedIntoTheInboundConversation) {
    gmail.home().write("config/voice/_persona.md", "I am Jordan, a product lead.\n");
    gmail.home().write("config/voice/work_examples.md", "Hi Ana,\n\nCheers, J\n");
    const std::string id = inbound();
    model.enqueue(FakeReply::text("\n  Yes, Friday works.\n\nJordan  \n"));

    const DraftResult draft = draft_for(account(), id);

    EXPECT_EQ(draft.msg_id, id);
    EXPECT_EQ(draft.thread_id, gmail.emulator().message_json(id)["threadId"]);
    EXPECT_EQ(draft.to, "ana@lima.br");
    EXPECT_EQ(draft.cc, (std::vector<std::string>{"bo@chen.org", gmail.emulator().email()}))
        << "the user's own address stays when it was there";
    EXPECT_EQ(draft.subject, "Re: Lunch on Friday?");
    EXPECT_EQ(draft.draft_text, "Yes, Friday works.\n\nJordan");
    EXPECT_EQ(draft.in_reply_to, "<m2@lima.br>");
    EXPECT_EQ(draft.references, "<m0@lima.br> <m1@lima.br> <m2@lima.br>");

    const auto requests = model.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& body = requests[0].json;
    EXPECT_EQ(body["model"], CLAUDE_MODEL);
    EXPECT_EQ(body["max_tokens"], 1200);
    const VoiceProfile profile = load_voice_profile("work");
    EXPECT_EQ(body["system"], detail::assemble_system_prompt(profile));
    EXPECT_NE(body["system"].get<std::string>().find("## PERSONA\n\nI am Jordan"),
              std::string::npos);
    ASSERT_EQ(body["messages"].size(), 1u);
    EXPECT_EQ(body["messages"][0]["role"], "user");
    const std::string user = requests[0].user_text();
    EXPECT_NE(user.find("Recent voice (this account):\n--- EXAMPLE A1 ---\n"), std::string::npos);
    EXPECT_NE(user.find("Inbound email to reply to:\nFrom: Ana Lima <ana@lima.br>\n"
                        "Subject: Lunch on Friday?\nBody:\nAre you free on Friday?\r\n\r\nAna\n\n"
                        "User's instructions for this specific draft:\n" +
                        std::string(detail::DEFAULT_DRAFT_INSTRUCTIONS) + "\n\n"),
              std::string::npos)
        << user;

    bool fetched_full = false;
    for (const auto& call : gmail.emulator().calls())
        if (call.method == "GET" && call.path.ends_with("/messages/" + id))
            fetched_full = call.query.find("format=full") != std::string::npos;
    EXPECT_TRUE(fetched_full);
}

TEST_F(ComposeDraftTest, TheKeyOutlivesACacheClearWhileTheSettingsAreRead) {
    const std::string id = inbound();
    const AccountConfig work = account();
    model.enqueue(FakeReply::text("Yes, Friday works."));
    // Every record read from now on is dropped from the cache before its reader uses it.
    clear_settings_cache();
    backend::detail::set_settings_build_hook(clear_settings_cache);
    const DraftResult draft = draft_for(work, id);
    backend::detail::set_settings_build_hook(nullptr);
    EXPECT_EQ(draft.draft_text, "Yes, Friday works.");
}

TEST_F(ComposeDraftTest, InstructionsReplaceTheDefaultBrief) {
    const std::string id = inbound();
    model.enqueue(FakeReply::text("Sorry, Friday is full."));
    draft_for(account(), id, "  Decline politely  ");
    const std::string user = model.requests().at(0).user_text();
    EXPECT_NE(user.find("User's instructions for this specific draft:\nDecline politely\n\n"),
              std::string::npos);
    EXPECT_EQ(user.find(detail::DEFAULT_DRAFT_INSTRUCTIONS), std::string::npos);
}

TEST_F(ComposeDraftTest, InboundWithoutPlainTextIsShownAsNoBody) {
    sandbox::NewMessage m;
    m.from = "news@shop.example";
    m.subject = "Sale";
    m.html = "<p>Big <b>sale</b></p>";
    const std::string id = gmail.emulator().add_message(m);
    model.enqueue(FakeReply::text("Thanks."));
    draft_for(account(), id);
    EXPECT_NE(model.requests().at(0).user_text().find("Body:\n(no body)\n"), std::string::npos);
}

TEST_F(ComposeDraftTest, DraftNewUsesTheBriefAndTrimsTheAnswer) {
    model.enqueue(FakeReply::text("  Hi Bo, how is Q3 looking?  "));
    EXPECT_EQ(draft_new(account(), "bo@chen.org", "", "Ask about Q3"), "Hi Bo, how is Q3 looking?");
    const auto request = model.requests().at(0);
    EXPECT_EQ(request.json["max_tokens"], 1200);
    EXPECT_EQ(request.json["system"], std::string(detail::SYSTEM_SCAFFOLD));
    EXPECT_EQ(request.user_text(),
              detail::assemble_new_email_prompt({}, "bo@chen.org", "", "Ask about Q3"));
    EXPECT_NE(request.user_text().find("Subject: (no subject yet)\n"), std::string::npos);
}

TEST_F(ComposeDraftTest, MissingKeyFailsBeforeAnyGmailOrModelCall) {
    const std::string id = inbound();
    remove_api_key();
    gmail.emulator().clear_calls();
    try {
        draft_for(account(), id);
        FAIL() << "expected GenerationError";
    } catch (const GenerationError& e) {
        EXPECT_STREQ(e.what(), "ANTHROPIC_API_KEY not set — cannot draft.");
    }
    try {
        draft_new(account(), "bo@chen.org", "Hi", "");
        FAIL() << "expected GenerationError before the brief is checked";
    } catch (const GenerationError& e) {
        EXPECT_STREQ(e.what(), "ANTHROPIC_API_KEY not set — cannot draft.");
    }
    EXPECT_TRUE(gmail.emulator().calls().empty());
    EXPECT_EQ(model.request_count(), 0u);
}

TEST_F(ComposeDraftTest, BlankBriefIsAnInputError) {
    for (const char* brief : {"", "  \n\t"}) {
        try {
            draft_new(account(), "bo@chen.org", "Hi", brief);
            FAIL() << "expected InputError";
        } catch (const InputError& e) {
            EXPECT_STREQ(e.what(), "instructions required for fresh compose");
        }
    }
    EXPECT_EQ(model.request_count(), 0u);
}

TEST_F(ComposeDraftTest, EachFailureSurfacesAsItsOwnKind) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<void()> expect_throw;
    };
    std::string id;
    const auto reply = [&] { draft_for(account(), id); };
    const Case cases[] = {
        {"blank answer", [this] { model.enqueue(FakeReply::text(" \n\t ")); },
         [&] {
             try {
                 reply();
                 FAIL();
             } catch (const GenerationError& e) {
                 EXPECT_STREQ(e.what(), "Claude returned an empty draft.");
             }
         }},
        {"unknown message", [&id] { id = "ffffffffffff0000"; },
         [&] {
             try {
                 reply();
                 FAIL();
             } catch (const GmailHttpError& e) {
                 EXPECT_EQ(e.status, 404);
             }
         }},
        {"refused key", [this] { model.enqueue(FakeReply::invalid_key()); },
         [&] {
             try {
                 reply();
                 FAIL();
             } catch (const AnthropicApiError& e) {
                 EXPECT_EQ(e.status, 401);
                 EXPECT_EQ(e.type, "authentication_error");
             }
         }},
        {"missing token",
         [this] {
             std::filesystem::remove(gmail.token_path());
             reset_account_manager();
         },
         [&] { EXPECT_THROW(reply(), AccountAuthError); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        id = inbound();
        c.arrange();
        c.expect_throw();
    }
}
