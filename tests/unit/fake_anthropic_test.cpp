// The fake Messages API holds the product to what the real one accepts: it refuses the
// histories the real API refuses, fails the test on calls nobody scripted, and streams long
// tool conversations the way the chat agent will drive them.
#include "fakes/fake_anthropic.h"
#include "support/anthropic.h"
#include "support/http_client.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace backend;
using namespace support;
using nlohmann::json;
using testsupport::FakeAnthropic;
using testsupport::FakeReply;
using testsupport::when_tool_result_for;
using testsupport::when_user_says;

namespace {

const json TOOLS = json::parse(R"([{"name": "search", "description": "Searches the mailbox.",
                                    "input_schema": {"type": "object"}}])");

json user(json content) {
    return {{"role", "user"}, {"content", std::move(content)}};
}
json assistant(json content) {
    return {{"role", "assistant"}, {"content", std::move(content)}};
}
json text(std::string t) {
    return {{"type", "text"}, {"text", std::move(t)}};
}
json call(std::string id) {
    return {
        {"type", "tool_use"}, {"id", std::move(id)}, {"name", "search"}, {"input", {{"q", "x"}}}};
}
json result(std::string id) {
    return {{"type", "tool_result"}, {"tool_use_id", std::move(id)}, {"content", "2 threads"}};
}

struct Body {
    json messages;
    bool tools = true;
    bool mcp_servers = false;
    std::optional<std::string> beta;
};

http::Response post(const FakeAnthropic& fake, const Body& b) {
    json body = {{"model", "claude-sonnet-4-5"}, {"max_tokens", 64}, {"messages", b.messages}};
    if (b.tools) body["tools"] = TOOLS;
    if (b.mcp_servers)
        body["mcp_servers"] = json::parse(
            R"([{"type": "url", "url": "https://mcp.example/mcp/v1", "name": "gmail"}])");
    http::Request r;
    r.method = "POST";
    r.url = fake.base_url() + "/v1/messages";
    r.headers = {{"x-api-key", "sk-ant-test"},
                 {"anthropic-version", "2023-06-01"},
                 {"content-type", "application/json"}};
    if (b.beta) r.headers.emplace_back("anthropic-beta", *b.beta);
    r.body = body.dump();
    return http::perform(r);
}

TEST(FakeAnthropicChecks, RefusesWhatTheRealApiRefusesWithItsErrorBody) {
    struct Case {
        const char* what;
        Body body;
        const char* message; // a part of the real error message
    };
    const Case cases[] = {
        {"a tool_result without its tool_use",
         {json::array({user("hi"), assistant("Hello."), user(json::array({result("toolu_9")}))})},
         "unexpected `tool_use_id` found in `tool_result` blocks: toolu_9"},
        {"a tool_result answering a call two turns back",
         {json::array({user("hi"), assistant(json::array({call("toolu_1")})),
                       user(json::array({result("toolu_1")})), assistant("Done."),
                       user(json::array({result("toolu_1")}))})},
         "messages.4.content.0: unexpected `tool_use_id`"},
        {"a tool_use left unanswered",
         {json::array({user("hi"), assistant(json::array({text("Let me look."), call("toolu_1")})),
                       user("never mind")})},
         "messages.2: `tool_use` ids were found without `tool_result` blocks immediately after: "
         "toolu_1"},
        {"one of two parallel calls unanswered",
         {json::array({user("hi"), assistant(json::array({call("toolu_1"), call("toolu_2")})),
                       user(json::array({result("toolu_2")}))})},
         "immediately after: toolu_1."},
        {"a tool_result after text in its turn",
         {json::array({user("hi"), assistant(json::array({call("toolu_1")})),
                       user(json::array({text("Here:"), result("toolu_1")}))})},
         "`tool_result` blocks must come before any other content"},
        {"tool blocks in a request without tools",
         {json::array({user("hi"), assistant(json::array({call("toolu_1")})),
                       user(json::array({result("toolu_1")}))}),
          false},
         "Requests which include `tool_use` or `tool_result` blocks must define tools."},
        {"a tool_use id used twice",
         {json::array({user("hi"), assistant(json::array({call("toolu_1")})),
                       user(json::array({result("toolu_1")})),
                       assistant(json::array({call("toolu_1")})),
                       user(json::array({result("toolu_1")}))})},
         "messages.3.content.0: `tool_use` ids must be unique"},
        {"an empty text block",
         {json::array({user(json::array({text("")}))})},
         "messages: text content blocks must be non-empty"},
        {"a text block of whitespace",
         {json::array({user(" \n\t")})},
         "messages: text content blocks must contain non-whitespace text"},
        {"an empty user message",
         {json::array({user(json::array())})},
         "messages.0: all messages must have non-empty content except for the optional final "
         "assistant message"},
        {"an empty assistant turn inside the history",
         {json::array({user("hi"), assistant(""), user("again")})},
         "messages.1: all messages must have non-empty content"},
        {"a final assistant turn ending in whitespace",
         {json::array({user("Draft a reply."), assistant("Dear Bo,\n")})},
         "messages: final assistant content cannot end with trailing whitespace"},
        {"a final assistant turn of whitespace only",
         {json::array({user("Draft a reply."), assistant(" ")})},
         "final assistant content cannot end with trailing whitespace"},
        {"a system role inside messages",
         {json::array({{{"role", "system"}, {"content", "Be brief."}}})},
         "messages.0.role: Input should be 'user' or 'assistant'"},
        {"no messages at all", {json::array()}, "messages: at least one message is required"},
        {"mcp_servers without a beta header",
         {json::array({user("hi")}), true, true},
         "mcp_servers: Extra inputs are not permitted"},
        {"mcp_servers with an unrelated beta",
         {json::array({user("hi")}), true, true, "token-efficient-tools-2025-02-19"},
         "mcp_servers: Extra inputs are not permitted"},
    };
    FakeAnthropic fake;
    fake.tolerate_invalid_requests();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = post(fake, c.body);
        ASSERT_EQ(r.status, 400) << r.body;
        const json body = r.json();
        EXPECT_EQ(body["type"], "error");
        EXPECT_EQ(body["error"]["type"], "invalid_request_error");
        EXPECT_NE(body["error"]["message"].get<std::string>().find(c.message), std::string::npos)
            << body["error"]["message"];
        EXPECT_TRUE(r.header("request-id").has_value());
    }
    EXPECT_EQ(fake.problems().size(), 0u) << "tolerated";
}

TEST(FakeAnthropicChecks, AcceptsWhatTheRealApiAccepts) {
    struct Case {
        const char* what;
        Body body;
    };
    const Case cases[] = {
        {"consecutive user turns, which the API merges", {json::array({user("a"), user("b")})}},
        {"an assistant turn first", {json::array({assistant("Earlier reply."), user("And now?")})}},
        {"a tool result followed by another user message",
         {json::array({user("hi"), assistant(json::array({text("Looking."), call("toolu_1")})),
                       user(json::array({result("toolu_1")})), user("Also check Bo.")})}},
        {"parallel calls answered in one turn, text after the results",
         {json::array(
             {user("hi"), assistant(json::array({call("toolu_1"), call("toolu_2")})),
              user(json::array({result("toolu_2"), result("toolu_1"), text("Thanks")}))})}},
        {"a prefill without trailing whitespace",
         {json::array({user("Draft a reply."), assistant("Dear Bo,")})}},
        {"an empty final assistant turn", {json::array({user("hi"), assistant("")})}},
        {"mcp_servers with the current beta among others",
         {json::array({user("hi")}), true, true, "other-beta, mcp-client-2025-11-20"}},
        {"mcp_servers with the deprecated beta",
         {json::array({user("hi")}), true, true, "mcp-client-2025-04-04"}},
    };
    FakeAnthropic fake;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake.enqueue(FakeReply::text("ok"));
        const auto r = post(fake, c.body);
        EXPECT_EQ(r.status, 200) << r.body;
    }
}

anthropic::Client client_of(const FakeAnthropic& fake) {
    anthropic::ClientOptions o;
    o.api_key = "sk-ant-test";
    o.base_url = fake.base_url();
    o.max_retries = 3;
    o.sleep = [](std::chrono::milliseconds) {};
    return anthropic::Client(o);
}

// What a careless caller does with an error: nothing.
void swallowing_call(const FakeAnthropic& fake, anthropic::MessageRequest request,
                     std::optional<int>& status) {
    try {
        client_of(fake).create(request);
    } catch (const AnthropicApiError& e) {
        status = e.status;
    }
}

TEST(FakeAnthropicChecks, AnUnscriptedCallFailsTheTestThoughTheCallerSwallowsTheError) {
    std::optional<int> status;
    const auto unscripted = [&] {
        FakeAnthropic fake;
        swallowing_call(fake, anthropic::MessageRequest::single_turn("m", 8, "", "Summarise."),
                        status);
    };
    EXPECT_NONFATAL_FAILURE(unscripted(),
                            "request 1 had no scripted reply (last user text: \"Summarise.\")");
    EXPECT_EQ(status, 400) << "an error the caller must report, not retried";
}

TEST(FakeAnthropicChecks, AnInvalidRequestFailsTheTestThoughTheCallerSwallowsTheError) {
    std::optional<int> status;
    const auto invalid = [&] {
        FakeAnthropic fake;
        fake.enqueue(FakeReply::text("never sent"));
        swallowing_call(fake, anthropic::MessageRequest::single_turn("m", 8, "", ""), status);
    };
    EXPECT_NONFATAL_FAILURE(invalid(),
                            "request 1 refused with 400 invalid_request_error: messages.0: "
                            "all messages must have non-empty content");
    EXPECT_EQ(status, 400);
}

// The chat agent's loop: stream, run the tools the model asks for, send the results back.
TEST(FakeAnthropicScript, ALongToolConversationStreamsTurnByTurnThroughScriptedConditions) {
    FakeAnthropic fake;
    // Scripted out of order on purpose: each reply waits for the request it answers.
    fake.enqueue(when_tool_result_for("toolu_3"),
                 FakeReply::text("Alice sent two invoices; Bo none."));
    fake.enqueue(
        when_tool_result_for("toolu_1"),
        FakeReply::tool_uses(
            json::array({{{"id", "toolu_2"}, {"name", "search"}, {"input", {{"q", "from:bo"}}}},
                         {{"id", "toolu_3"}, {"name", "search"}, {"input", {{"q", "is:unread"}}}}}),
            "Now Bo."));
    fake.enqueue(when_user_says("What did Alice send?"),
                 FakeReply::tool_use("toolu_1", "search", {{"q", "from:alice"}}, "Searching."));

    anthropic::MessageRequest req;
    req.model = "claude-sonnet-4-5";
    req.max_tokens = 256;
    req.tools = TOOLS;
    req.messages = json::array({user("What did Alice send?")});
    std::string streamed;
    int rounds = 0;
    for (;; ++rounds) {
        ASSERT_LT(rounds, 5);
        const auto m = client_of(fake).stream(req, [&](std::string_view f) { streamed += f; });
        req.messages.push_back(assistant(m.content));
        if (m.stop_reason != "tool_use") break;
        json results = json::array();
        for (const auto& use : m.tool_uses())
            results.push_back(result(use["id"]));
        req.messages.push_back(user(results));
    }
    EXPECT_EQ(rounds, 2);
    EXPECT_EQ(streamed, "Searching.Now Bo.Alice sent two invoices; Bo none.");
    EXPECT_EQ(fake.scripted_replies_left(), 0u);

    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].tool_results().size(), 2u);
    EXPECT_EQ(requests[2].turns().size(), 5u);
    EXPECT_EQ(requests[1].turns()[1]["content"][1]["input"], json({{"q", "from:alice"}}))
        << "the tool input came back whole from its streamed JSON pieces";
    EXPECT_EQ(requests[2].last_user_text(), "");
}

} // namespace
