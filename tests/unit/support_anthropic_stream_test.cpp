#include "support/anthropic.h"

#include "fakes/fake_anthropic.h"

#include <gtest/gtest.h>

using namespace support;
using namespace support::anthropic;
using nlohmann::json;
using testsupport::FakeAnthropic;
using testsupport::FakeReply;

namespace {

const json REQUEST = {
    {"model", "claude-haiku-4-5-20251001"}, {"max_tokens", 100}, {"stream", true}};

// A reply with every kind of block the chat meets: text (with non-ASCII), a local tool call,
// and the connector's own blocks.
FakeReply mixed_reply() {
    return FakeReply::message(json::parse(R"([
      {"type": "text", "text": "Bonjour Zoë — voilà ✓"},
      {"type": "tool_use", "id": "toolu_9", "name": "label_messages",
       "input": {"msg_ids": ["a1", "b2"], "label_key": "receipts", "note": "naïve ☃"}},
      {"type": "mcp_tool_result", "tool_use_id": "mcptoolu_1", "is_error": false,
       "content": [{"type": "text", "text": "done"}]}
    ])"),
                              "tool_use");
}

struct Assembled {
    Message message;
    std::string text;
};

Assembled feed_in_pieces(const std::string& sse, const std::vector<size_t>& cuts) {
    Assembled out;
    StreamAssembler a([&](std::string_view f) { out.text += f; });
    size_t from = 0;
    for (size_t cut : cuts) {
        a.feed(std::string_view(sse).substr(from, cut - from));
        from = cut;
    }
    a.feed(std::string_view(sse).substr(from));
    EXPECT_TRUE(a.finished());
    out.message = a.take_message();
    return out;
}

} // namespace

// The fake's HTTP server sends the whole event stream in one body, so splitting into network
// chunks is exercised here: every byte on its own, and every single cut position.
TEST(AnthropicStream, EventsSplitAnywhereAssembleTheSameMessage) {
    const FakeReply reply = mixed_reply();
    const std::string sse = FakeAnthropic::sse_text(reply, REQUEST, "msg_1");
    const json expected = FakeAnthropic::message_json(reply, REQUEST, "msg_1");

    const Assembled whole = feed_in_pieces(sse, {});
    EXPECT_EQ(whole.message.content, expected["content"]);
    EXPECT_EQ(whole.message.stop_reason, "tool_use");
    EXPECT_EQ(whole.message.id, "msg_1");
    EXPECT_EQ(whole.message.usage["output_tokens"], expected["usage"]["output_tokens"]);
    EXPECT_EQ(whole.text, "Bonjour Zoë — voilà ✓");

    std::vector<size_t> every_byte;
    for (size_t i = 1; i < sse.size(); ++i)
        every_byte.push_back(i);
    const Assembled bytewise = feed_in_pieces(sse, every_byte);
    EXPECT_EQ(bytewise.message.content, expected["content"]);
    EXPECT_EQ(bytewise.text, whole.text);
}

TEST(AnthropicStream, EveryCutPositionGivesTheSameMessage) {
    const FakeReply reply = FakeReply::tool_use("toolu_1", "t", {{"q", "naïve ✓"}}, "Zoë ✓ ok");
    const std::string sse = FakeAnthropic::sse_text(reply, REQUEST, "msg_2");
    const json expected = FakeAnthropic::message_json(reply, REQUEST, "msg_2")["content"];
    for (size_t cut = 1; cut < sse.size(); ++cut) {
        const Assembled two = feed_in_pieces(sse, {cut});
        ASSERT_EQ(two.message.content, expected) << "cut at byte " << cut;
        ASSERT_EQ(two.text, "Zoë ✓ ok") << "cut at byte " << cut;
    }
}

TEST(AnthropicStream, CarriageReturnLineEndsAreAccepted) {
    std::string sse = FakeAnthropic::sse_text(FakeReply::text("line endings differ"), REQUEST, "m");
    std::string crlf;
    for (char c : sse)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    const Assembled a = feed_in_pieces(crlf, {crlf.size() / 3, crlf.size() / 2});
    EXPECT_EQ(a.message.text(), "line endings differ");
}

TEST(AnthropicStream, UnknownEventsAndDeltaTypesAreIgnored) {
    StreamAssembler a;
    a.feed("event: message_start\ndata: "
           "{\"type\":\"message_start\",\"message\":{\"id\":\"m\",\"content\":[]}}\n\n"
           "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
           "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n"
           "event: something_new\ndata: {\"type\":\"something_new\",\"index\":0}\n\n"
           "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
           "\"delta\":{\"type\":\"future_delta\",\"x\":1}}\n\n"
           "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
           "\"delta\":{\"type\":\"text_delta\",\"text\":\"kept\"}}\n\n"
           ": a comment line\n\n"
           "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
           "event: message_delta\ndata: "
           "{\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"max_tokens\","
           "\"stop_sequence\":null},\"usage\":{\"output_tokens\":7}}\n\n"
           "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
    ASSERT_TRUE(a.finished());
    const Message m = a.take_message();
    EXPECT_EQ(m.content, json::parse(R"([{"type":"text","text":"kept"}])"));
    EXPECT_EQ(m.stop_reason, "max_tokens");
    EXPECT_EQ(m.usage["output_tokens"], 7);
}

TEST(AnthropicStream, AnErrorEventRaisesTheTypedError) {
    StreamAssembler a;
    a.set_request_id("req_123");
    try {
        a.feed(
            "event: error\ndata: {\"type\": \"error\", \"error\": {\"type\": \"overloaded_error\", "
            "\"message\": \"Overloaded\"}}\n\n");
        FAIL() << "no error raised";
    } catch (const AnthropicApiError& e) {
        EXPECT_EQ(e.type, "overloaded_error");
        EXPECT_EQ(e.request_id, "req_123");
        EXPECT_FALSE(e.status.has_value());
        EXPECT_EQ(json::parse(e.body)["error"]["message"], "Overloaded");
    }
}

TEST(AnthropicStream, ToolInputCutOffByTheOutputLimitStaysEmpty) {
    StreamAssembler a;
    a.feed("event: message_start\ndata: "
           "{\"type\":\"message_start\",\"message\":{\"id\":\"m\",\"content\":[]}}\n\n"
           "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
           "\"content_block\":{\"type\":\"tool_use\",\"id\":\"t\",\"name\":\"n\",\"input\":{}}}\n\n"
           "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
           "\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{\\\"query\\\": "
           "\\\"unfin\"}}\n\n"
           "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
           "event: message_delta\ndata: "
           "{\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"max_tokens\"}}\n\n");
    EXPECT_FALSE(a.finished()) << "no message_stop yet";
    const Message m = a.take_message();
    EXPECT_EQ(m.content[0]["input"], json::object());
    EXPECT_EQ(m.stop_reason, "max_tokens");
}
