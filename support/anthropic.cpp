#include "support/anthropic.h"

#include "support/env.h"
#include "support/logging.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <random>
#include <thread>

namespace support::anthropic {
namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;

Logger log_("backend.anthropic");

constexpr const char* MESSAGES_PATH = "/v1/messages";

// A failure worth another attempt, with the wait the server asked for, if any.
struct Retryable {
    AnthropicApiError error;
    std::optional<milliseconds> wait;
};

std::string request_id_of(const http::Response& r, const json& body) {
    if (auto h = r.header("request-id")) return *h;
    if (body.is_object() && body.contains("request_id") && body["request_id"].is_string())
        return body["request_id"].get<std::string>();
    return "";
}

// An error answer: {"type": "error", "error": {"type": …, "message": …}, "request_id": …}.
AnthropicApiError status_error(const http::Response& r) {
    const json body = json::parse(r.body, nullptr, false);
    std::string type = "api_error";
    std::string detail;
    if (body.is_object() && body.contains("error") && body["error"].is_object()) {
        const json& e = body["error"];
        if (e.contains("type") && e["type"].is_string()) type = e["type"].get<std::string>();
        if (e.contains("message") && e["message"].is_string())
            detail = e["message"].get<std::string>();
    } else if (!r.body.empty()) {
        detail = r.body.substr(0, 200);
    }
    std::string message = fmt::format("{} {}", r.status, type);
    if (!detail.empty()) message += ": " + detail;
    return AnthropicApiError(r.status, type, request_id_of(r, body), r.body, message);
}

AnthropicApiError transport_error(const http::TransportError& e) {
    if (e.timed_out)
        return AnthropicApiError(std::nullopt, TIMEOUT_ERROR, "", "",
                                 std::string("Request timed out: ") + e.what());
    return AnthropicApiError(std::nullopt, CONNECTION_ERROR, "", "",
                             std::string("Connection error: ") + e.what());
}

milliseconds backoff(const ClientOptions& o, int retry) {
    const double base =
        std::min(static_cast<double>(o.initial_retry_delay.count()) * std::pow(2.0, retry),
                 static_cast<double>(o.max_retry_delay.count()));
    thread_local std::mt19937 rng{std::random_device{}()};
    const double jitter = 1.0 - 0.25 * std::uniform_real_distribution<double>(0.0, 1.0)(rng);
    return milliseconds(static_cast<long long>(base * jitter));
}

std::optional<double> parse_number(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    while (end && *end == ' ')
        ++end;
    if (!end || *end != '\0' || !std::isfinite(v)) return std::nullopt;
    return v;
}

json parse_event_data(const std::string& data) {
    json parsed = json::parse(data, nullptr, false);
    if (parsed.is_discarded())
        throw AnthropicApiError(std::nullopt, "invalid_response", "", data,
                                "Could not parse an event of the stream as JSON");
    return parsed;
}

std::string text_member(const json& object, const char* name) {
    auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

std::string default_base_url() {
    std::string url = env_get("ANTHROPIC_BASE_URL");
    if (url.empty()) url = DEFAULT_BASE_URL;
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    return url;
}

bool is_retryable_status(int status) {
    return status == 408 || status == 409 || status == 429 || status >= 500;
}

std::optional<milliseconds> retry_after(const http::Response& response) {
    if (auto ms = response.header("retry-after-ms"))
        if (auto v = parse_number(*ms); v && *v >= 0)
            return milliseconds(static_cast<long long>(*v));
    auto header = response.header("retry-after");
    if (!header) return std::nullopt;
    if (auto v = parse_number(*header)) {
        if (*v < 0) return std::nullopt;
        return milliseconds(static_cast<long long>(*v * 1000));
    }
    std::tm tm{};
    const char* end = ::strptime(header->c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    if (!end) return std::nullopt;
    const auto when = std::chrono::system_clock::from_time_t(::timegm(&tm));
    const auto wait =
        std::chrono::duration_cast<milliseconds>(when - std::chrono::system_clock::now());
    return std::max(wait, milliseconds(0));
}

MessageRequest MessageRequest::single_turn(std::string model, int max_tokens, std::string system,
                                           std::string user_text) {
    MessageRequest r;
    r.model = std::move(model);
    r.max_tokens = max_tokens;
    if (!system.empty()) r.system = std::move(system);
    r.messages = json::array({{{"role", "user"}, {"content", std::move(user_text)}}});
    return r;
}

std::string Message::text() const {
    std::string out;
    for (const auto& block : content)
        if (block.is_object() && text_member(block, "type") == "text")
            out += text_member(block, "text");
    return out;
}

std::vector<json> Message::tool_uses() const {
    std::vector<json> out;
    for (const auto& block : content)
        if (block.is_object() && text_member(block, "type") == "tool_use") out.push_back(block);
    return out;
}

Message message_from_json(const json& body) {
    Message m;
    if (!body.is_object()) return m;
    m.id = text_member(body, "id");
    m.model = text_member(body, "model");
    if (auto role = text_member(body, "role"); !role.empty()) m.role = role;
    if (auto it = body.find("content"); it != body.end() && it->is_array()) m.content = *it;
    m.stop_reason = text_member(body, "stop_reason");
    if (auto it = body.find("stop_sequence"); it != body.end() && it->is_string())
        m.stop_sequence = it->get<std::string>();
    if (auto it = body.find("usage"); it != body.end() && it->is_object()) m.usage = *it;
    return m;
}

// ---- StreamAssembler ----

StreamAssembler::StreamAssembler(TextCallback on_text) : on_text_(std::move(on_text)) {}

void StreamAssembler::feed(std::string_view bytes) {
    for (auto& ev : parser_.feed(bytes)) {
        if (ev.data.empty()) continue;
        const json data = parse_event_data(ev.data);
        std::string name = ev.event;
        if (name == "message" && data.is_object()) name = text_member(data, "type");
        handle(name, data);
    }
}

void StreamAssembler::handle(const std::string& event, const json& data) {
    if (event == "ping") return;
    if (event == "error") {
        const json& e = data.is_object() && data.contains("error") ? data["error"] : json();
        const std::string type = e.is_object() ? text_member(e, "type") : "";
        const std::string detail = e.is_object() ? text_member(e, "message") : "";
        std::string rid = text_member(data, "request_id");
        if (rid.empty()) rid = request_id_;
        throw AnthropicApiError(
            std::nullopt, type.empty() ? "api_error" : type, rid, data.dump(),
            fmt::format("stream error {}: {}", type.empty() ? "api_error" : type, detail));
    }
    if (!data.is_object()) return;
    started_ = true;
    if (event == "message_start") {
        message_ = message_from_json(data.value("message", json::object()));
        return;
    }
    if (event == "message_delta") {
        const json delta = data.value("delta", json::object());
        if (delta.contains("stop_reason") && delta["stop_reason"].is_string())
            message_.stop_reason = delta["stop_reason"].get<std::string>();
        if (delta.contains("stop_sequence"))
            message_.stop_sequence = delta["stop_sequence"].is_string()
                                         ? std::optional(delta["stop_sequence"].get<std::string>())
                                         : std::nullopt;
        if (auto it = data.find("usage"); it != data.end() && it->is_object())
            for (auto& [k, v] : it->items())
                message_.usage[k] = v;
        return;
    }
    if (event == "message_stop") {
        finished_ = true;
        return;
    }
    const auto index_it = data.find("index");
    if (index_it == data.end() || !index_it->is_number_unsigned()) return; // unknown event
    const size_t index = index_it->get<size_t>();
    if (message_.content.size() <= index)
        for (size_t i = message_.content.size(); i <= index; ++i)
            message_.content.push_back(nullptr);
    json& block = message_.content[index];

    if (event == "content_block_start") {
        block = data.value("content_block", json::object());
        return;
    }
    if (event == "content_block_stop") {
        finish_block(index);
        return;
    }
    if (event != "content_block_delta" || !block.is_object()) return;
    const json delta = data.value("delta", json::object());
    const std::string type = text_member(delta, "type");
    if (type == "text_delta") {
        const std::string fragment = text_member(delta, "text");
        block["text"] = text_member(block, "text") + fragment;
        if (on_text_ && !fragment.empty()) on_text_(fragment);
    } else if (type == "input_json_delta") {
        partial_json_[index] += text_member(delta, "partial_json");
    } else if (type == "thinking_delta") {
        block["thinking"] = text_member(block, "thinking") + text_member(delta, "thinking");
    } else if (type == "signature_delta") {
        block["signature"] = text_member(delta, "signature");
    } else if (type == "citations_delta") {
        if (!block.contains("citations") || !block["citations"].is_array())
            block["citations"] = json::array();
        block["citations"].push_back(delta.value("citation", json()));
    }
    // Delta types this client does not know leave the block as it is.
}

void StreamAssembler::finish_block(size_t index) {
    auto it = partial_json_.find(index);
    if (it == partial_json_.end()) return;
    json& block = message_.content[index];
    if (!it->second.empty()) {
        json input = json::parse(it->second, nullptr, false);
        // Input cut off by the output limit stays empty; the stop reason tells the caller.
        block["input"] = input.is_discarded() ? json::object() : std::move(input);
    } else if (!block.contains("input")) {
        block["input"] = json::object();
    }
    partial_json_.erase(it);
}

Message StreamAssembler::take_message() {
    for (auto it = partial_json_.begin(); it != partial_json_.end();)
        finish_block((it++)->first);
    Message m = std::move(message_);
    json content = json::array();
    for (auto& block : m.content)
        if (!block.is_null()) content.push_back(std::move(block));
    m.content = std::move(content);
    m.request_id = request_id_;
    message_ = Message{};
    return m;
}

// ---- Client ----

Client::Client(ClientOptions options) : options_(std::move(options)) {
    if (options_.base_url.empty()) options_.base_url = default_base_url();
    while (!options_.base_url.empty() && options_.base_url.back() == '/')
        options_.base_url.pop_back();
    if (!options_.sleep) options_.sleep = [](milliseconds d) { std::this_thread::sleep_for(d); };
    options_.max_retries = std::max(0, options_.max_retries);
}

http::Request Client::build(const MessageRequest& request, bool streaming) const {
    json body = json::object();
    body["model"] = request.model;
    body["max_tokens"] = request.max_tokens;
    body["messages"] = request.messages;
    if (!request.system.is_null()) body["system"] = request.system;
    if (!request.tools.is_null()) body["tools"] = request.tools;
    if (streaming) body["stream"] = true;
    if (request.extra_body.is_object())
        for (auto& [k, v] : request.extra_body.items())
            body[k] = v;

    http::Request r;
    r.method = "POST";
    r.url = options_.base_url + MESSAGES_PATH;
    r.headers = {{"x-api-key", options_.api_key},
                 {"anthropic-version", API_VERSION},
                 {"content-type", "application/json"},
                 {"accept", streaming ? "text/event-stream" : "application/json"}};
    if (!request.betas.empty()) {
        std::string joined;
        for (const auto& b : request.betas)
            joined += (joined.empty() ? "" : ",") + b;
        r.headers.emplace_back("anthropic-beta", joined);
    }
    // Mail text may hold invalid UTF-8; it is replaced rather than failing the call.
    r.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
    r.timeout = request.timeout.value_or(options_.timeout);
    r.connect_timeout = std::min(options_.connect_timeout, r.timeout);
    r.cancelled = request.cancelled;
    return r;
}

template <typename Attempt> Message Client::with_retries(Attempt&& attempt) const {
    for (int retry = 0;; ++retry) {
        try {
            return attempt();
        } catch (Retryable& failure) {
            if (retry >= options_.max_retries) throw std::move(failure.error);
            milliseconds wait = backoff(options_, retry);
            if (failure.wait && *failure.wait <= options_.max_retry_after) wait = *failure.wait;
            log_.info("Retrying request to {} in {:.3f} seconds ({})", MESSAGES_PATH,
                      static_cast<double>(wait.count()) / 1000.0, failure.error.what());
            options_.sleep(wait);
        }
    }
}

Message Client::create(const MessageRequest& request) const {
    const http::Request req = build(request, false);
    return with_retries([&]() -> Message {
        http::Response r;
        try {
            r = http::perform(req);
        } catch (const http::TransportError& e) {
            if (req.cancelled && req.cancelled()) throw transport_error(e);
            throw Retryable{transport_error(e), std::nullopt};
        }
        if (!r.ok()) {
            if (is_retryable_status(r.status)) throw Retryable{status_error(r), retry_after(r)};
            throw status_error(r);
        }
        const json body = json::parse(r.body, nullptr, false);
        if (!body.is_object())
            throw AnthropicApiError(
                r.status, "invalid_response", request_id_of(r, json()), r.body,
                "The Messages API answered with a body that is not a JSON object");
        Message m = message_from_json(body);
        m.request_id = request_id_of(r, body);
        return m;
    });
}

Message Client::stream(const MessageRequest& request, const TextCallback& on_text) const {
    const http::Request base = build(request, true);
    return with_retries([&]() -> Message {
        StreamAssembler assembler(on_text);
        std::string error_body;
        std::exception_ptr failure;
        http::Request req = base;
        req.on_data = [&](std::string_view chunk, const http::Response& head) {
            if (head.status < 200 || head.status >= 300) {
                error_body.append(chunk);
                return true;
            }
            // Nothing may unwind through the HTTP library: keep the error and stop the transfer.
            try {
                if (!assembler.started())
                    if (auto rid = head.header("request-id")) assembler.set_request_id(*rid);
                assembler.feed(chunk);
                return true;
            } catch (...) {
                failure = std::current_exception();
                return false;
            }
        };
        http::Response r;
        try {
            r = http::perform(req);
        } catch (const http::TransportError& e) {
            // The callback's own error is what stopped the transfer.
            if (failure) std::rethrow_exception(failure);
            if (assembler.started() || (req.cancelled && req.cancelled())) throw transport_error(e);
            throw Retryable{transport_error(e), std::nullopt};
        }
        if (failure) std::rethrow_exception(failure);
        if (!r.ok()) {
            r.body = std::move(error_body);
            if (is_retryable_status(r.status)) throw Retryable{status_error(r), retry_after(r)};
            throw status_error(r);
        }
        if (auto rid = r.header("request-id")) assembler.set_request_id(*rid);
        if (!assembler.finished()) {
            AnthropicApiError incomplete(
                std::nullopt, CONNECTION_ERROR, r.header("request-id").value_or(""), "",
                "Connection error: the event stream ended before message_stop");
            if (!assembler.started()) throw Retryable{incomplete, std::nullopt};
            throw incomplete;
        }
        return assembler.take_message();
    });
}

} // namespace support::anthropic
