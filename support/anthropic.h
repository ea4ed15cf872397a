#pragma once
// Client of Anthropic's Messages API over the product's HTTP client: single calls and calls
// streamed as server-sent events, with automatic retries of transient failures. Every failure
// surfaces as one AnthropicApiError.
#include "support/http_client.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace support {

// An error of Anthropic's Messages API; status is empty for transport failures.
class AnthropicApiError : public std::runtime_error {
  public:
    AnthropicApiError(std::optional<int> status, std::string type, std::string request_id,
                      std::string body, const std::string& message)
        : std::runtime_error(message), status(status), type(std::move(type)),
          request_id(std::move(request_id)), body(std::move(body)) {}
    std::optional<int> status;
    std::string type;
    std::string request_id;
    std::string body;
};

} // namespace support

namespace support::anthropic {

inline constexpr const char* DEFAULT_BASE_URL = "https://api.anthropic.com";
inline constexpr const char* API_VERSION = "2023-06-01";

// Error types of failures that never reached an HTTP status.
inline constexpr const char* CONNECTION_ERROR = "connection_error";
inline constexpr const char* TIMEOUT_ERROR = "timeout_error";

// ANTHROPIC_BASE_URL when set and non-empty, else DEFAULT_BASE_URL; no trailing slash.
std::string default_base_url();

struct ClientOptions {
    std::string api_key;
    std::string base_url; // empty: default_base_url() when the client is built
    // Further attempts after the first for connection errors, time-outs, 408, 409, 429 and
    // 5xx answers.
    int max_retries = 2;
    std::chrono::milliseconds timeout{600'000}; // each attempt, streaming included
    std::chrono::milliseconds connect_timeout{10'000};
    // Exponential back-off with jitter between these bounds, unless the answer says how long
    // to wait (retry-after-ms or retry-after, up to max_retry_after).
    std::chrono::milliseconds initial_retry_delay{500};
    std::chrono::milliseconds max_retry_delay{8'000};
    std::chrono::milliseconds max_retry_after{60'000};
    // Waits between attempts; tests replace it to record the delays instead of sleeping.
    std::function<void(std::chrono::milliseconds)> sleep;
};

struct MessageRequest {
    std::string model;
    int max_tokens = 1024;
    nlohmann::json system;                             // null, a string or a list of blocks
    nlohmann::json messages = nlohmann::json::array(); // the conversation, request form
    nlohmann::json tools;                              // null or a list of tool definitions
    std::vector<std::string> betas;                    // the "anthropic-beta" header values
    // Further top-level body members (the MCP connector's "mcp_servers", …); they win over the
    // members above.
    nlohmann::json extra_body = nlohmann::json::object();
    std::optional<std::chrono::milliseconds> timeout; // overrides the client's for this call
    // Polled during the call (and before each retry): true ends it at once with an error,
    // never retried.
    std::function<bool()> cancelled;

    // One user message with plain text content.
    static MessageRequest single_turn(std::string model, int max_tokens, std::string system,
                                      std::string user_text);
};

struct Message {
    std::string id;
    std::string model;
    std::string role = "assistant";
    // Content blocks as the API gives them: "text", "tool_use" with its input parsed, and any
    // other type (thinking, MCP tool calls and results, …) whole.
    nlohmann::json content = nlohmann::json::array();
    std::string stop_reason; // "" while unknown
    std::optional<std::string> stop_sequence;
    nlohmann::json usage = nlohmann::json::object();
    std::string request_id;

    // The text of all text blocks, concatenated.
    std::string text() const;
    // The "tool_use" blocks, in order.
    std::vector<nlohmann::json> tool_uses() const;
};

// A Message from the JSON body of a non-streamed answer.
Message message_from_json(const nlohmann::json& body);

using TextCallback = std::function<void(std::string_view fragment)>;

// Builds a Message from the events of a streamed answer, fed as raw bytes split anywhere.
class StreamAssembler {
  public:
    explicit StreamAssembler(TextCallback on_text = {});
    // Throws AnthropicApiError for an "error" event and for data that is not JSON.
    void feed(std::string_view bytes);
    bool started() const { return started_; }
    bool finished() const { return finished_; }
    // The message as assembled so far (complete once finished()).
    Message take_message();
    void set_request_id(std::string id) { request_id_ = std::move(id); }

  private:
    void handle(const std::string& event, const nlohmann::json& data);
    void finish_block(size_t index);

    TextCallback on_text_;
    http::SseParser parser_;
    Message message_;
    std::map<size_t, std::string> partial_json_; // per block index, until its stop
    std::string request_id_;
    bool started_ = false;
    bool finished_ = false;
};

class Client {
  public:
    explicit Client(ClientOptions options);

    // POST /v1/messages; retries transient failures. Throws AnthropicApiError.
    Message create(const MessageRequest& request) const;
    // As create with "stream": true: `on_text` receives each text fragment as it arrives and
    // the assembled message is returned. A stream that has started is never retried.
    Message stream(const MessageRequest& request, const TextCallback& on_text) const;
    // Nothing to release: connections belong to the shared cache of the HTTP client.
    void close() {}

    const ClientOptions& options() const { return options_; }

  private:
    template <typename Attempt> Message with_retries(Attempt&& attempt) const;
    http::Request build(const MessageRequest& request, bool streaming) const;

    ClientOptions options_;
};

// True for the statuses worth another attempt: 408, 409, 429 and 5xx (529 overloaded included).
bool is_retryable_status(int status);
// How long an answer asks to wait (retry-after-ms, else retry-after in seconds or as an HTTP
// date), when it says so.
std::optional<std::chrono::milliseconds> retry_after(const http::Response& response);

} // namespace support::anthropic
