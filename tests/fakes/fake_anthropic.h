#pragma once
// An in-process fake of Anthropic's Messages API on loopback. It answers POST /v1/messages
// from a script of replies, as JSON or, when the request asks for "stream": true, as the
// server-sent events the real API sends; error replies carry the real error bodies and
// headers. Every request is recorded.
//
// It refuses with the real 400 what the real API refuses (a tool_result without its tool_use,
// empty text blocks, a final assistant turn ending in whitespace, mcp_servers without the MCP
// beta, …), and a request it refuses that way, or one no reply was scripted for, fails the
// test when the fake goes away: a product that swallows the error cannot hide it.
//
//     FakeAnthropic model;
//     model.enqueue(FakeReply::tool_use("toolu_1", "search", {{"q", "x"}}, "Searching."));
//     model.enqueue(when_tool_result_for("toolu_1"), FakeReply::text("Found it."));
#include "web/http.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace backend::web {
class ThreadedHttpServer;
}

namespace testsupport {

struct FakeReply {
    enum class Kind { Message, Error, Raw };
    Kind kind = Kind::Message;

    // Message: content blocks in response form, e.g. {"type": "text", "text": "…"} or
    // {"type": "tool_use", "id": "toolu_…", "name": "…", "input": {…}}.
    nlohmann::json content = nlohmann::json::array();
    std::string stop_reason = "end_turn";
    // Streamed replies only: after this many content blocks, an "error" event of this type
    // ends the stream instead of the rest of the message.
    std::optional<size_t> fail_after_blocks;
    std::string stream_error_type = "overloaded_error";

    // Error and Raw: the status; Error also the error's type and message.
    int status = 200;
    std::string error_type;
    std::string error_message;
    // Raw: the body and its media type as given.
    std::string body;
    std::string content_type = "application/json";

    backend::web::Headers headers;      // added to the answer (retry-after, …)
    std::chrono::milliseconds delay{0}; // wait before answering
    // When valid, the answer waits until this is ready (the test lets it go).
    std::shared_future<void> held_until;

    static FakeReply text(std::string text, std::string stop_reason = "end_turn");
    static FakeReply message(nlohmann::json content, std::string stop_reason = "end_turn");
    static FakeReply tool_use(std::string id, std::string name, nlohmann::json input,
                              std::string lead_text = "");
    // Several tool calls in one turn: `calls` is a list of {"id", "name", "input"}.
    static FakeReply tool_uses(const nlohmann::json& calls, std::string lead_text = "");
    static FakeReply error(int status, std::string type, std::string message);
    static FakeReply raw(int status, std::string body,
                         std::string content_type = "application/json");
    // Typical errors of the real API.
    static FakeReply overloaded() { return error(529, "overloaded_error", "Overloaded"); }
    static FakeReply rate_limited(std::string retry_after_seconds);
    static FakeReply invalid_key() {
        return error(401, "authentication_error", "invalid x-api-key");
    }

    FakeReply& with_header(std::string name, std::string value);
    FakeReply& after(std::chrono::milliseconds wait);
    FakeReply& held(std::shared_future<void> until);
    FakeReply& failing_mid_stream(size_t after_blocks, std::string error_type = "overloaded_error");
};

struct RecordedRequest {
    std::string method;
    std::string path;
    backend::web::Headers headers;
    std::string body;
    nlohmann::json json; // the body parsed, or null
    std::chrono::steady_clock::time_point received;

    std::optional<std::string> header(const std::string& name) const;
    // The text of the first user message (string content or its text blocks).
    std::string user_text() const;
    // The emails of a classifier request as the model reads them: every line of the user text
    // that opens with "{" is one email. Throws std::runtime_error for a line that is not one
    // whole JSON object.
    std::vector<nlohmann::json> classifier_emails() const;
    // The conversation as the API reads it: consecutive messages of one role merged into one
    // turn, string content as one text block ([] when the body has no valid messages).
    nlohmann::json turns() const;
    // The text of the last user turn, and its tool_result blocks in order.
    std::string last_user_text() const;
    std::vector<nlohmann::json> tool_results() const;
};

// Which requests a scripted reply answers.
using RequestMatcher = std::function<bool(const RecordedRequest&)>;
// A request whose last user turn holds this text.
RequestMatcher when_user_says(std::string text);
// A request whose last user turn answers this tool call.
RequestMatcher when_tool_result_for(std::string tool_use_id);

class FakeAnthropic {
  public:
    FakeAnthropic();
    ~FakeAnthropic();
    FakeAnthropic(const FakeAnthropic&) = delete;
    FakeAnthropic& operator=(const FakeAnthropic&) = delete;

    std::string base_url() const;

    // Each request that passes the API's own checks takes the first scripted reply, in the
    // order given, whose condition it meets; a reply without a condition takes any request.
    // Conditions run under the fake's lock: they look at the request, never back at the fake.
    void enqueue(FakeReply reply);
    void enqueue(RequestMatcher when, FakeReply reply);
    // Answers the requests no scripted reply takes.
    void set_fallback(std::function<FakeReply(const RecordedRequest&)> fallback);
    // When set, any other x-api-key is refused with 401 authentication_error.
    void require_api_key(std::string key);
    // For tests of the checks themselves: the requests refused as invalid do not fail the test.
    void tolerate_invalid_requests();

    std::vector<RecordedRequest> requests() const;
    size_t request_count() const;
    size_t scripted_replies_left() const;
    // What will fail the test when the fake is destroyed: invalid and unscripted requests.
    std::vector<std::string> problems() const;

    // The answer to one recorded request for a reply, as the real API would send it.
    static std::string sse_text(const FakeReply& reply, const nlohmann::json& request,
                                const std::string& message_id);
    static nlohmann::json message_json(const FakeReply& reply, const nlohmann::json& request,
                                       const std::string& message_id);

  private:
    struct Scripted {
        RequestMatcher when; // empty: any request
        FakeReply reply;
    };
    void handle(backend::web::Request request, std::function<void(backend::web::Response)> respond);
    backend::web::Response answer(const RecordedRequest& rec, const FakeReply& reply,
                                  int serial) const;

    mutable std::mutex mutex_;
    std::condition_variable stopping_cv_;
    bool stopping_ = false;
    std::deque<Scripted> script_;
    std::function<FakeReply(const RecordedRequest&)> fallback_;
    std::optional<std::string> api_key_;
    bool tolerate_invalid_ = false;
    std::vector<std::string> problems_;
    std::vector<RecordedRequest> requests_;
    std::vector<std::thread> delayed_;
    int serial_ = 0;
    std::unique_ptr<backend::web::ThreadedHttpServer> server_;
};

// Splits text into the small fragments the real API streams (a word with its leading space).
std::vector<std::string> stream_fragments(const std::string& text);

} // namespace testsupport
