#include "support/anthropic.h"

#include "fakes/fake_anthropic.h"
#include "support/env.h"
#include "support/helpers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

using namespace support;
using namespace support::anthropic;
using nlohmann::json;
using std::chrono::milliseconds;
using testsupport::FakeAnthropic;
using testsupport::FakeReply;

namespace {

class AnthropicClientTest : public ::testing::Test {
  protected:
    ClientOptions options(int max_retries = 2) {
        ClientOptions o;
        o.api_key = "sk-ant-test-key";
        o.base_url = fake.base_url();
        o.max_retries = max_retries;
        o.timeout = milliseconds(5000);
        // Record the waits instead of sleeping, so that retry tests stay fast.
        o.sleep = [this](milliseconds d) {
            std::lock_guard lock(mutex);
            sleeps.push_back(d);
        };
        return o;
    }

    static MessageRequest hello() {
        return MessageRequest::single_turn("claude-haiku-4-5-20251001", 64, "Be brief.", "Hello?");
    }

    // Catches the one error a call is expected to raise.
    template <typename Call> static AnthropicApiError error_of(Call&& call) {
        try {
            call();
        } catch (const AnthropicApiError& e) {
            return e;
        }
        ADD_FAILURE() << "no AnthropicApiError was raised";
        return AnthropicApiError(std::nullopt, "", "", "", "none");
    }

    FakeAnthropic fake;
    std::mutex mutex;
    std::vector<milliseconds> sleeps;
};

const json MCP_BLOCKS = json::parse(R"([
  {"type": "text", "text": "Let me look that up."},
  {"type": "mcp_tool_use", "id": "mcptoolu_01", "name": "search_threads", "server_name": "gmail",
   "input": {"query": "from:alice invoice", "max_results": 5}},
  {"type": "mcp_tool_result", "tool_use_id": "mcptoolu_01", "is_error": false,
   "content": [{"type": "text", "text": "2 threads found"}]},
  {"type": "thinking", "thinking": "The user wants the latest.", "signature": "EqQBCgIYAhIM1gbcDa9GJwZA"},
  {"type": "text", "text": "Alice sent two invoices."}
])");

} // namespace

TEST_F(AnthropicClientTest, PlainCallSendsTheApiHeadersAndBodyAndParsesTheMessage) {
    fake.enqueue(FakeReply::text("Hi there."));
    MessageRequest req = hello();
    req.tools = json::array(
        {{{"name", "search"}, {"description", "d"}, {"input_schema", {{"type", "object"}}}}});
    req.betas = {"mcp-client-2025-11-20", "other-beta"};
    req.extra_body = {{"mcp_servers", json::array({{{"type", "url"},
                                                    {"url", "https://mcp.example/mcp/v1"},
                                                    {"name", "gmail"}}})}};

    const Message m = Client(options()).create(req);

    EXPECT_EQ(m.text(), "Hi there.");
    EXPECT_EQ(m.stop_reason, "end_turn");
    EXPECT_EQ(m.role, "assistant");
    EXPECT_EQ(m.model, "claude-haiku-4-5-20251001");
    EXPECT_EQ(m.request_id, "req_fake000001");
    EXPECT_EQ(m.id.rfind("msg_", 0), 0u);
    EXPECT_GT(m.usage.value("output_tokens", 0), 0);

    const auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const auto& r = reqs[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/v1/messages");
    EXPECT_EQ(r.header("x-api-key"), "sk-ant-test-key");
    EXPECT_EQ(r.header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(r.header("anthropic-beta"), "mcp-client-2025-11-20,other-beta");
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_FALSE(r.header("authorization").has_value());
    EXPECT_EQ(r.json["model"], "claude-haiku-4-5-20251001");
    EXPECT_EQ(r.json["max_tokens"], 64);
    EXPECT_EQ(r.json["system"], "Be brief.");
    EXPECT_EQ(r.json["messages"], json::parse(R"([{"role": "user", "content": "Hello?"}])"));
    EXPECT_EQ(r.json["tools"][0]["name"], "search");
    EXPECT_EQ(r.json["mcp_servers"][0]["name"], "gmail");
    EXPECT_FALSE(r.json.contains("stream"));
}

TEST_F(AnthropicClientTest, OptionalFieldsAreLeftOutWhenUnset) {
    fake.enqueue(FakeReply::text("pong"));
    MessageRequest req;
    req.model = "claude-haiku-4-5-20251001";
    req.max_tokens = 8;
    req.messages = json::array({{{"role", "user"}, {"content", "ping"}}});
    Client(options()).create(req);
    const auto r = fake.requests().at(0);
    EXPECT_FALSE(r.json.contains("system"));
    EXPECT_FALSE(r.json.contains("tools"));
    EXPECT_FALSE(r.header("anthropic-beta").has_value());
}

TEST_F(AnthropicClientTest, StreamingDeliversEachTextFragmentAndTheAssembledMessage) {
    const std::string text = "Good morning — three messages need you today, sir.";
    fake.enqueue(FakeReply::text(text));
    std::vector<std::string> fragments;
    const Message m =
        Client(options()).stream(hello(), [&](std::string_view f) { fragments.emplace_back(f); });

    EXPECT_GT(fragments.size(), 3u) << "the text arrives in several fragments";
    std::string joined;
    for (const auto& f : fragments)
        joined += f;
    EXPECT_EQ(joined, text);
    EXPECT_EQ(m.text(), text);
    EXPECT_EQ(m.stop_reason, "end_turn");
    EXPECT_EQ(m.request_id, "req_fake000001");
    const auto r = fake.requests().at(0);
    EXPECT_EQ(r.json["stream"], true);
    EXPECT_EQ(r.header("accept"), "text/event-stream");
}

TEST_F(AnthropicClientTest, StreamedToolUseHasItsInputParsedFromTheJsonDeltas) {
    const json input = {
        {"query", "is:unread from:\"Zoë\""}, {"max_results", 10}, {"labels", {"a", "b"}}};
    fake.enqueue(FakeReply::tool_use("toolu_01A", "search_emails", input, "I'll search."));
    std::string streamed;
    const Message m = Client(options()).stream(hello(), [&](std::string_view f) { streamed += f; });

    EXPECT_EQ(streamed, "I'll search.");
    EXPECT_EQ(m.stop_reason, "tool_use");
    const auto tools = m.tool_uses();
    ASSERT_EQ(tools.size(), 1u);
    EXPECT_EQ(tools[0]["id"], "toolu_01A");
    EXPECT_EQ(tools[0]["name"], "search_emails");
    EXPECT_EQ(tools[0]["input"], input);
}

TEST_F(AnthropicClientTest, AToolTurnRoundTripsThroughTheHistory) {
    const json input = {{"query", "from:alice"}};
    fake.enqueue(FakeReply::tool_use("toolu_7", "search_emails", input, "Searching."));
    fake.enqueue(FakeReply::text("Alice wrote twice."));
    Client client(options());
    MessageRequest req = hello();
    req.tools = json::array({{{"name", "search_emails"},
                              {"description", "Searches the mailbox."},
                              {"input_schema", {{"type", "object"}}}}});
    req.messages = json::array({{{"role", "user"}, {"content", "What did Alice send?"}}});

    const Message first = client.stream(req, {});
    ASSERT_EQ(first.stop_reason, "tool_use");
    req.messages.push_back({{"role", "assistant"}, {"content", first.content}});
    req.messages.push_back({{"role", "user"},
                            {"content", json::array({{{"type", "tool_result"},
                                                      {"tool_use_id", "toolu_7"},
                                                      {"content", "2 results"}}})}});
    const Message second = client.stream(req, {});

    EXPECT_EQ(second.text(), "Alice wrote twice.");
    const json sent = fake.requests().at(1).json["messages"];
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1]["content"][1], json({{"type", "tool_use"},
                                           {"id", "toolu_7"},
                                           {"name", "search_emails"},
                                           {"input", input}}));
    EXPECT_EQ(sent[2]["content"][0]["tool_use_id"], "toolu_7");
}

TEST_F(AnthropicClientTest, ToolUseWithEmptyInputGetsAnEmptyObject) {
    fake.enqueue(FakeReply::tool_use("toolu_02", "list_labels", json::object()));
    const Message m = Client(options()).stream(hello(), {});
    ASSERT_EQ(m.tool_uses().size(), 1u);
    EXPECT_EQ(m.tool_uses()[0]["input"], json::object());
}

TEST_F(AnthropicClientTest, BlocksOfOtherTypesAreKeptWholeStreamedOrNot) {
    fake.enqueue(FakeReply::message(MCP_BLOCKS));
    fake.enqueue(FakeReply::message(MCP_BLOCKS));
    Client client(options());
    const Message plain = client.create(hello());
    const Message streamed = client.stream(hello(), {});
    EXPECT_EQ(plain.content, MCP_BLOCKS);
    EXPECT_EQ(streamed.content, MCP_BLOCKS);
    EXPECT_EQ(streamed.text(), "Let me look that up.Alice sent two invoices.");
    EXPECT_TRUE(streamed.tool_uses().empty()) << "MCP calls are not local tool calls";
}

TEST_F(AnthropicClientTest, ErrorAnswersAreTypedWithStatusTypeRequestIdAndBody) {
    struct Case {
        int status;
        const char* type;
    };
    const Case cases[] = {{400, "invalid_request_error"},
                          {401, "authentication_error"},
                          {403, "permission_error"},
                          {404, "not_found_error"},
                          {413, "request_too_large"}};
    Client client(options(3));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const size_t before = fake.request_count();
        fake.enqueue(FakeReply::error(c.status, c.type, "details of the problem"));
        const auto e = error_of([&] { client.create(hello()); });
        EXPECT_EQ(e.status, c.status);
        EXPECT_EQ(e.type, c.type);
        EXPECT_EQ(e.request_id.rfind("req_fake", 0), 0u);
        EXPECT_EQ(json::parse(e.body)["error"]["message"], "details of the problem");
        EXPECT_NE(std::string(e.what()).find("details of the problem"), std::string::npos);
        EXPECT_EQ(fake.request_count(), before + 1) << "client errors are not retried";
    }
    EXPECT_TRUE(sleeps.empty());
}

TEST_F(AnthropicClientTest, TheFakeRefusesAMissingOrWrongKeyAsTheApiDoes) {
    fake.require_api_key("sk-ant-right");
    const auto e = error_of([&] { Client(options()).create(hello()); });
    EXPECT_EQ(e.status, 401);
    EXPECT_EQ(e.type, "authentication_error");
    EXPECT_EQ(std::string(e.what()), "401 authentication_error: invalid x-api-key");
}

TEST_F(AnthropicClientTest, TransientStatusesAreRetriedUntilSuccess) {
    Client client(options(2));
    for (int status : {408, 409, 429, 500, 502, 503, 529}) {
        SCOPED_TRACE(status);
        const size_t before = fake.request_count();
        fake.enqueue(FakeReply::error(status, status == 529 ? "overloaded_error" : "api_error",
                                      "try later"));
        fake.enqueue(FakeReply::text("ok"));
        EXPECT_EQ(client.create(hello()).text(), "ok");
        EXPECT_EQ(fake.request_count(), before + 2);
    }
}

TEST_F(AnthropicClientTest, RetriesStopAfterTheCallersCountAndRaiseTheLastError) {
    for (int i = 0; i < 10; ++i)
        fake.enqueue(FakeReply::overloaded());
    const auto e = error_of([&] { Client(options(4)).create(hello()); });
    EXPECT_EQ(fake.request_count(), 5u) << "one attempt and four retries";
    EXPECT_EQ(e.status, 529);
    EXPECT_EQ(e.type, "overloaded_error");
    EXPECT_EQ(sleeps.size(), 4u);
}

TEST_F(AnthropicClientTest, BackOffGrowsExponentiallyWithJitterUpToTheCap) {
    for (int i = 0; i < 7; ++i)
        fake.enqueue(FakeReply::error(500, "api_error", "Internal server error"));
    error_of([&] { Client(options(6)).create(hello()); });
    ASSERT_EQ(sleeps.size(), 6u);
    const long long bases[] = {500, 1000, 2000, 4000, 8000, 8000};
    for (size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(sleeps[i].count(), bases[i] * 3 / 4);
        EXPECT_LE(sleeps[i].count(), bases[i]);
    }
}

TEST_F(AnthropicClientTest, RetryAfterIsHonoured) {
    Client client(options(1));
    fake.enqueue(FakeReply::rate_limited("2"));
    fake.enqueue(FakeReply::text("ok"));
    fake.enqueue(FakeReply::overloaded().with_header("retry-after-ms", "250"));
    fake.enqueue(FakeReply::text("ok"));
    fake.enqueue(FakeReply::rate_limited("0"));
    fake.enqueue(FakeReply::text("ok"));
    // A wait longer than a minute is not trusted; the ordinary back-off applies.
    fake.enqueue(FakeReply::rate_limited("3600"));
    fake.enqueue(FakeReply::text("ok"));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(client.create(hello()).text(), "ok");
    ASSERT_EQ(sleeps.size(), 4u);
    EXPECT_EQ(sleeps[0], milliseconds(2000));
    EXPECT_EQ(sleeps[1], milliseconds(250));
    EXPECT_EQ(sleeps[2], milliseconds(0));
    EXPECT_LE(sleeps[3], milliseconds(500));
}

TEST(AnthropicRetryAfter, ReadsSecondsMillisecondsAndHttpDates) {
    http::Response r;
    EXPECT_FALSE(retry_after(r).has_value());
    r.headers = {{"retry-after", "1.5"}};
    EXPECT_EQ(retry_after(r), milliseconds(1500));
    r.headers = {{"retry-after", "soon"}};
    EXPECT_FALSE(retry_after(r).has_value());
    r.headers = {{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}}; // in the past: no wait
    EXPECT_EQ(retry_after(r), milliseconds(0));
    r.headers = {{"retry-after", "30"}, {"retry-after-ms", "120"}};
    EXPECT_EQ(retry_after(r), milliseconds(120));
}

TEST_F(AnthropicClientTest, ConnectionFailuresAreRetriedAndTypedWithoutStatus) {
    ClientOptions o = options(3);
    const testsupport::ClosedPort closed;
    o.base_url = closed.url();
    const auto e = error_of([&] { Client(o).create(hello()); });
    EXPECT_FALSE(e.status.has_value());
    EXPECT_EQ(e.type, CONNECTION_ERROR);
    EXPECT_EQ(sleeps.size(), 3u);
}

TEST_F(AnthropicClientTest, ATimedOutAttemptIsRetriedAndTheLastTimeOutRaised) {
    ClientOptions o = options(1);
    o.timeout = milliseconds(1000);
    fake.enqueue(FakeReply::text("late").after(milliseconds(5000)));
    fake.enqueue(FakeReply::text("in time"));
    EXPECT_EQ(Client(o).create(hello()).text(), "in time");
    EXPECT_EQ(fake.request_count(), 2u);

    o.max_retries = 0;
    fake.enqueue(FakeReply::text("late").after(milliseconds(5000)));
    const auto e = error_of([&] { Client(o).create(hello()); });
    EXPECT_EQ(e.type, TIMEOUT_ERROR);
    EXPECT_FALSE(e.status.has_value());
}

TEST_F(AnthropicClientTest, APerCallTimeOutOverridesTheClients) {
    fake.enqueue(FakeReply::text("late").after(milliseconds(5000)));
    MessageRequest req = hello();
    req.timeout = milliseconds(500);
    const auto e = error_of([&] { Client(options(0)).create(req); });
    EXPECT_EQ(e.type, TIMEOUT_ERROR);
}

TEST_F(AnthropicClientTest, AStreamRefusedBeforeItStartsIsRetried) {
    fake.enqueue(FakeReply::overloaded());
    fake.enqueue(FakeReply::text("streamed after all"));
    std::string got;
    const Message m = Client(options(4)).stream(hello(), [&](std::string_view f) { got += f; });
    EXPECT_EQ(got, "streamed after all");
    EXPECT_EQ(m.text(), got);
    EXPECT_EQ(fake.request_count(), 2u);
}

TEST_F(AnthropicClientTest, StreamErrorStatusesCarryTheErrorBody) {
    fake.enqueue(FakeReply::invalid_key());
    const auto e = error_of([&] { Client(options(4)).stream(hello(), {}); });
    EXPECT_EQ(e.status, 401);
    EXPECT_EQ(e.type, "authentication_error");
    EXPECT_EQ(json::parse(e.body)["error"]["type"], "authentication_error");
    EXPECT_EQ(fake.request_count(), 1u);
}

TEST_F(AnthropicClientTest, AnErrorEventInsideTheStreamEndsTheCallWithoutRetry) {
    json content = json::array(
        {{{"type", "text"}, {"text", "First part."}}, {{"type", "text"}, {"text", "Never sent."}}});
    fake.enqueue(FakeReply::message(content).failing_mid_stream(1, "overloaded_error"));
    fake.enqueue(FakeReply::text("must not be asked for"));
    std::string got;
    const auto e = error_of(
        [&] { Client(options(4)).stream(hello(), [&](std::string_view f) { got += f; }); });
    EXPECT_EQ(got, "First part.");
    EXPECT_EQ(e.type, "overloaded_error");
    EXPECT_FALSE(e.status.has_value());
    EXPECT_EQ(e.request_id, "req_fake000001");
    EXPECT_EQ(fake.request_count(), 1u);
}

TEST_F(AnthropicClientTest, AnExceptionFromTheTextCallbackStopsTheStream) {
    fake.enqueue(FakeReply::text("one two three four"));
    struct Disconnected : std::runtime_error {
        Disconnected() : std::runtime_error("socket closed") {}
    };
    EXPECT_THROW(Client(options(4)).stream(hello(), [](std::string_view) { throw Disconnected(); }),
                 Disconnected);
    EXPECT_EQ(fake.request_count(), 1u);
}

TEST_F(AnthropicClientTest, AnAnswerThatIsNotJsonIsAnApiError) {
    fake.enqueue(FakeReply::raw(200, "<html>gateway</html>", "text/html"));
    const auto e = error_of([&] { Client(options()).create(hello()); });
    EXPECT_EQ(e.status, 200);
    EXPECT_EQ(e.type, "invalid_response");
    EXPECT_EQ(e.body, "<html>gateway</html>");
}

TEST_F(AnthropicClientTest, AnErrorWithoutAJsonBodyStillCarriesStatusAndBody) {
    fake.enqueue(FakeReply::raw(502, "Bad Gateway", "text/plain"));
    const auto e = error_of([&] { Client(options(0)).create(hello()); });
    EXPECT_EQ(e.status, 502);
    EXPECT_EQ(e.type, "api_error");
    EXPECT_EQ(e.body, "Bad Gateway");
}

TEST(AnthropicBaseUrl, ComesFromTheEnvironmentOrTheDefault) {
    env_unset("ANTHROPIC_BASE_URL");
    EXPECT_EQ(default_base_url(), "https://api.anthropic.com");
    env_set("ANTHROPIC_BASE_URL", "http://127.0.0.1:9/");
    EXPECT_EQ(default_base_url(), "http://127.0.0.1:9");
    EXPECT_EQ(Client(ClientOptions{.api_key = "k"}).options().base_url, "http://127.0.0.1:9");
    env_unset("ANTHROPIC_BASE_URL");
}
