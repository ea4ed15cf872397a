#include "fakes/fake_anthropic.h"

#include "support/text.h"
#include "web/server.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace testsupport {
namespace {

using backend::web::Response;
using nlohmann::json;

std::string sse_event(const std::string& name, const json& data) {
    return "event: " + name + "\ndata: " + data.dump() + "\n\n";
}

json error_body(const std::string& type, const std::string& message,
                const std::string& request_id) {
    return {{"type", "error"},
            {"error", {{"type", type}, {"message", message}}},
            {"request_id", request_id}};
}

Response error_response(int status, const std::string& type, const std::string& message,
                        const std::string& request_id) {
    Response r;
    r.status = status;
    r.body = error_body(type, message, request_id).dump();
    r.set_header("content-type", "application/json");
    r.set_header("request-id", request_id);
    return r;
}

// Pieces of at most `n` code points, so that no UTF-8 sequence is split.
std::vector<std::string> pieces(const std::string& text, size_t n) {
    std::vector<std::string> out;
    const std::u32string cps = support::utf8_decode(text);
    for (size_t i = 0; i < cps.size(); i += n)
        out.push_back(support::utf8_encode(cps.substr(i, n)));
    return out;
}

int rough_tokens(const std::string& text) {
    return static_cast<int>(text.size() / 4) + 1;
}

// ---- The request checks of the real API ----

struct Refusal {
    int status;
    std::string type;
    std::string message;
    bool product_fault; // a request no correct client sends (not a missing or wrong key)
};

Refusal invalid(std::string message) {
    return {400, "invalid_request_error", std::move(message), true};
}

// Content as a list of blocks: a string is shorthand for one text block.
json blocks_of(const json& content) {
    if (content.is_string()) return json::array({{{"type", "text"}, {"text", content}}});
    return content.is_array() ? content : json::array();
}

bool is_blank(char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

bool all_blank(const std::string& text) {
    return std::all_of(text.begin(), text.end(), is_blank);
}

std::string type_of(const json& block) {
    return block.is_object() ? block.value("type", "") : "";
}

// One turn of the conversation and where each of its blocks came from.
struct TurnBlock {
    const json* block;
    size_t message;
    size_t index;
};
struct Turn {
    std::string role;
    size_t first_message = 0;
    std::vector<TurnBlock> blocks;
};

// Consecutive messages of one role, which the API combines into a single turn.
std::vector<Turn> merge_turns(const json& messages, const std::vector<json>& blocks) {
    std::vector<Turn> turns;
    for (size_t i = 0; i < messages.size(); ++i) {
        const std::string role = messages[i].value("role", "");
        if (turns.empty() || turns.back().role != role) turns.push_back({role, i, {}});
        for (size_t j = 0; j < blocks[i].size(); ++j)
            turns.back().blocks.push_back({&blocks[i][j], i, j});
    }
    return turns;
}

std::set<std::string> ids_of(const Turn& turn, const char* type, const char* key) {
    std::set<std::string> ids;
    for (const auto& b : turn.blocks)
        if (type_of(*b.block) == type) ids.insert(b.block->value(key, ""));
    return ids;
}

std::optional<Refusal> message_shape_problem(const json& messages, std::vector<json>& blocks) {
    if (!messages.is_array()) return invalid("messages: Input should be a valid list");
    if (messages.empty()) return invalid("messages: at least one message is required");
    const size_t last = messages.size() - 1;
    for (size_t i = 0; i < messages.size(); ++i) {
        const json& m = messages[i];
        if (!m.is_object())
            return invalid(fmt::format("messages.{}: Input should be an object", i));
        const json role = m.value("role", json());
        if (role != "user" && role != "assistant")
            return invalid(
                fmt::format("messages.{}.role: Input should be 'user' or 'assistant'", i));
        if (!m.contains("content"))
            return invalid(fmt::format("messages.{}.content: Field required", i));
        const json& content = m["content"];
        if (!content.is_string() && !content.is_array())
            return invalid(fmt::format("messages.{}.content: Input should be a valid list", i));
        blocks.push_back(blocks_of(content));
        const bool final_assistant = i == last && role == "assistant";
        if ((content.is_string() && content.get_ref<const std::string&>().empty()) ||
            content.empty()) {
            blocks.back() = json::array();
            if (final_assistant) continue;
            return invalid(fmt::format("messages.{}: all messages must have non-empty content "
                                       "except for the optional final assistant message",
                                       i));
        }
        for (size_t j = 0; j < blocks.back().size(); ++j) {
            const json& block = blocks.back()[j];
            if (type_of(block).empty())
                return invalid(fmt::format("messages.{}.content.{}.type: Field required", i, j));
            if (type_of(block) != "text") continue;
            if (!block.contains("text") || !block["text"].is_string())
                return invalid(fmt::format("messages.{}.content.{}.text: Field required", i, j));
            const std::string& text = block["text"].get_ref<const std::string&>();
            if (text.empty()) return invalid("messages: text content blocks must be non-empty");
            if (all_blank(text) && !final_assistant)
                return invalid("messages: text content blocks must contain non-whitespace text");
        }
    }
    const json& final_blocks = blocks.back();
    if (messages[last].value("role", "") == "assistant" && !final_blocks.empty() &&
        type_of(final_blocks.back()) == "text") {
        const std::string& text = final_blocks.back()["text"].get_ref<const std::string&>();
        if (!text.empty() && is_blank(text.back()))
            return invalid("messages: final assistant content cannot end with trailing whitespace");
    }
    return std::nullopt;
}

// Tool calls and their results: every tool_result answers a tool_use of the turn just before
// and comes first in its turn, every tool_use is answered in the next turn, ids are unique.
std::optional<Refusal> tool_pairing_problem(const json& body, const std::vector<Turn>& turns) {
    bool tool_blocks = false;
    std::set<std::string> seen_ids;
    for (const auto& turn : turns)
        for (const auto& b : turn.blocks) {
            const std::string type = type_of(*b.block);
            if (type == "tool_result") tool_blocks = true;
            if (type != "tool_use") continue;
            tool_blocks = true;
            if (!seen_ids.insert(b.block->value("id", "")).second)
                return invalid(fmt::format("messages.{}.content.{}: `tool_use` ids must be unique",
                                           b.message, b.index));
        }
    const json tools = body.value("tools", json());
    if (tool_blocks && (!tools.is_array() || tools.empty()))
        return invalid(
            "Requests which include `tool_use` or `tool_result` blocks must define tools.");

    for (size_t t = 0; t < turns.size(); ++t) {
        const Turn& turn = turns[t];
        if (turn.role == "user") {
            const std::set<std::string> asked =
                t > 0 ? ids_of(turns[t - 1], "tool_use", "id") : std::set<std::string>{};
            bool other_content = false;
            for (const auto& b : turn.blocks) {
                if (type_of(*b.block) != "tool_result") {
                    other_content = true;
                    continue;
                }
                const std::string id = b.block->value("tool_use_id", "");
                if (!asked.count(id))
                    return invalid(fmt::format(
                        "messages.{}.content.{}: unexpected `tool_use_id` found in `tool_result` "
                        "blocks: {}. Each `tool_result` block must have a corresponding "
                        "`tool_use` block in the previous message.",
                        b.message, b.index, id));
                if (other_content)
                    return invalid(fmt::format(
                        "messages.{}.content.{}: `tool_result` blocks must come before any other "
                        "content in a user message.",
                        b.message, b.index));
            }
        }
        if (turn.role != "assistant" || t + 1 == turns.size()) continue;
        const std::set<std::string> answered = ids_of(turns[t + 1], "tool_result", "tool_use_id");
        std::vector<std::string> missing;
        for (const auto& b : turn.blocks)
            if (type_of(*b.block) == "tool_use" && !answered.count(b.block->value("id", "")))
                missing.push_back(b.block->value("id", ""));
        if (!missing.empty())
            return invalid(fmt::format(
                "messages.{}: `tool_use` ids were found without `tool_result` blocks immediately "
                "after: {}. Each `tool_use` block must have a corresponding `tool_result` block in "
                "the next message.",
                turns[t + 1].first_message, fmt::join(missing, ", ")));
    }
    return std::nullopt;
}

// The MCP connector's body member exists only behind its beta header.
std::optional<Refusal> beta_problem(const json& body, const RecordedRequest& rec) {
    if (!body.contains("mcp_servers")) return std::nullopt;
    std::string betas;
    for (const auto& [k, v] : rec.headers)
        if (backend::web::iequals(k, "anthropic-beta")) betas += "," + v;
    for (const char* version : {"mcp-client-2025-04-04", "mcp-client-2025-11-20"}) {
        std::string_view rest(betas);
        while (!rest.empty()) {
            const size_t comma = rest.find(',');
            std::string_view item = rest.substr(0, comma);
            while (!item.empty() && item.front() == ' ')
                item.remove_prefix(1);
            while (!item.empty() && item.back() == ' ')
                item.remove_suffix(1);
            if (item == version) return std::nullopt;
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
    }
    return invalid("mcp_servers: Extra inputs are not permitted");
}

std::optional<Refusal> body_problem(const RecordedRequest& rec) {
    const json& body = rec.json;
    if (!body.is_object())
        return invalid("There was an issue with the format or content of your request.");
    for (const char* field : {"model", "max_tokens", "messages"})
        if (!body.contains(field)) return invalid(std::string(field) + ": Field required");
    const json& system = body.value("system", json());
    if (system.is_array())
        for (const auto& block : system)
            if (type_of(block) == "text" && block.value("text", "").empty())
                return invalid("system: text content blocks must be non-empty");
    std::vector<json> blocks;
    if (auto p = message_shape_problem(body["messages"], blocks)) return p;
    if (auto p = tool_pairing_problem(body, merge_turns(body["messages"], blocks))) return p;
    return beta_problem(body, rec);
}

std::optional<Refusal> refusal_of(const RecordedRequest& rec,
                                  const std::optional<std::string>& api_key) {
    if (rec.path != "/v1/messages") return Refusal{404, "not_found_error", "Not Found", true};
    if (rec.method != "POST")
        return Refusal{405, "invalid_request_error", "Method Not Allowed", true};
    const auto key = rec.header("x-api-key");
    if (!key || key->empty())
        return Refusal{401, "authentication_error", "x-api-key header is required", false};
    if (api_key && *key != *api_key)
        return Refusal{401, "authentication_error", "invalid x-api-key", false};
    if (!rec.header("anthropic-version")) return invalid("anthropic-version: header is required");
    return body_problem(rec);
}

std::string excerpt(const std::string& text) {
    return text.size() <= 120 ? text : text.substr(0, 117) + "...";
}

} // namespace

std::vector<std::string> stream_fragments(const std::string& text) {
    std::vector<std::string> out;
    std::string current;
    bool seen_word = false;
    for (char c : text) {
        const bool space = c == ' ' || c == '\n' || c == '\t';
        if (space && seen_word) {
            out.push_back(std::move(current));
            current.clear();
            seen_word = false;
        }
        current += c;
        if (!space) seen_word = true;
    }
    if (!current.empty()) out.push_back(std::move(current));
    return out;
}

// ---- FakeReply ----

FakeReply FakeReply::text(std::string text, std::string stop_reason) {
    return message(json::array({{{"type", "text"}, {"text", std::move(text)}}}),
                   std::move(stop_reason));
}

FakeReply FakeReply::message(json content, std::string stop_reason) {
    FakeReply r;
    r.kind = Kind::Message;
    r.content = std::move(content);
    r.stop_reason = std::move(stop_reason);
    return r;
}

FakeReply FakeReply::tool_use(std::string id, std::string name, json input, std::string lead_text) {
    json content = json::array();
    if (!lead_text.empty()) content.push_back({{"type", "text"}, {"text", std::move(lead_text)}});
    content.push_back({{"type", "tool_use"},
                       {"id", std::move(id)},
                       {"name", std::move(name)},
                       {"input", std::move(input)}});
    return message(std::move(content), "tool_use");
}

FakeReply FakeReply::tool_uses(const json& calls, std::string lead_text) {
    json content = json::array();
    if (!lead_text.empty()) content.push_back({{"type", "text"}, {"text", std::move(lead_text)}});
    for (const auto& call : calls)
        content.push_back({{"type", "tool_use"},
                           {"id", call.at("id")},
                           {"name", call.at("name")},
                           {"input", call.value("input", json::object())}});
    return message(std::move(content), "tool_use");
}

FakeReply FakeReply::error(int status, std::string type, std::string message) {
    FakeReply r;
    r.kind = Kind::Error;
    r.status = status;
    r.error_type = std::move(type);
    r.error_message = std::move(message);
    return r;
}

FakeReply FakeReply::raw(int status, std::string body, std::string content_type) {
    FakeReply r;
    r.kind = Kind::Raw;
    r.status = status;
    r.body = std::move(body);
    r.content_type = std::move(content_type);
    return r;
}

FakeReply FakeReply::rate_limited(std::string retry_after_seconds) {
    return error(429, "rate_limit_error",
                 "This request would exceed the rate limit for your organization of 50 requests "
                 "per minute.")
        .with_header("retry-after", std::move(retry_after_seconds));
}

FakeReply& FakeReply::with_header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

FakeReply& FakeReply::held(std::shared_future<void> until) {
    held_until = std::move(until);
    return *this;
}

FakeReply& FakeReply::after(std::chrono::milliseconds wait) {
    delay = wait;
    return *this;
}

FakeReply& FakeReply::failing_mid_stream(size_t after_blocks, std::string error_type) {
    fail_after_blocks = after_blocks;
    stream_error_type = std::move(error_type);
    return *this;
}

// ---- RecordedRequest ----

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (backend::web::iequals(k, name)) return v;
    return std::nullopt;
}

std::string RecordedRequest::user_text() const {
    if (!json.is_object() || !json.contains("messages") || !json["messages"].is_array() ||
        json["messages"].empty())
        return "";
    const auto& content = json["messages"][0].value("content", nlohmann::json());
    if (content.is_string()) return content.get<std::string>();
    std::string out;
    if (content.is_array())
        for (const auto& block : content)
            if (block.value("type", "") == "text") out += block.value("text", "");
    return out;
}

std::vector<nlohmann::json> RecordedRequest::classifier_emails() const {
    std::vector<nlohmann::json> out;
    std::istringstream lines(user_text());
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] != '{') continue;
        auto email = nlohmann::json::parse(line, nullptr, false);
        if (!email.is_object()) throw std::runtime_error("not one JSON object: " + line);
        out.push_back(std::move(email));
    }
    return out;
}

nlohmann::json RecordedRequest::turns() const {
    nlohmann::json out = nlohmann::json::array();
    if (!json.is_object() || !json.contains("messages") || !json["messages"].is_array()) return out;
    for (const auto& m : json["messages"]) {
        if (!m.is_object()) continue;
        const std::string role = m.value("role", "");
        if (out.empty() || out.back()["role"] != role)
            out.push_back({{"role", role}, {"content", nlohmann::json::array()}});
        for (const auto& block : blocks_of(m.value("content", nlohmann::json())))
            out.back()["content"].push_back(block);
    }
    return out;
}

std::string RecordedRequest::last_user_text() const {
    const auto all = turns();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        if ((*it)["role"] != "user") continue;
        std::string out;
        for (const auto& block : (*it)["content"])
            if (type_of(block) == "text") out += block.value("text", "");
        return out;
    }
    return "";
}

std::vector<nlohmann::json> RecordedRequest::tool_results() const {
    const auto all = turns();
    std::vector<nlohmann::json> out;
    if (all.empty() || all.back()["role"] != "user") return out;
    for (const auto& block : all.back()["content"])
        if (type_of(block) == "tool_result") out.push_back(block);
    return out;
}

RequestMatcher when_user_says(std::string text) {
    return [text = std::move(text)](const RecordedRequest& r) {
        return r.last_user_text().find(text) != std::string::npos;
    };
}

RequestMatcher when_tool_result_for(std::string tool_use_id) {
    return [id = std::move(tool_use_id)](const RecordedRequest& r) {
        for (const auto& block : r.tool_results())
            if (block.value("tool_use_id", "") == id) return true;
        return false;
    };
}

// ---- FakeAnthropic ----

FakeAnthropic::FakeAnthropic() {
    server_ = std::make_unique<backend::web::ThreadedHttpServer>(
        [this](backend::web::Request req, backend::web::Respond respond) {
            handle(std::move(req), [respond](Response r) { respond(std::move(r), nullptr); });
        });
    server_->start();
}

FakeAnthropic::~FakeAnthropic() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stopping_cv_.notify_all();
    for (auto& t : delayed_)
        if (t.joinable()) t.join();
    server_->stop();
    for (const auto& problem : problems_)
        ADD_FAILURE() << "fake Messages API: " << problem;
}

std::string FakeAnthropic::base_url() const {
    return server_->base_url();
}

void FakeAnthropic::enqueue(FakeReply reply) {
    std::lock_guard lock(mutex_);
    script_.push_back({nullptr, std::move(reply)});
}

void FakeAnthropic::enqueue(RequestMatcher when, FakeReply reply) {
    std::lock_guard lock(mutex_);
    script_.push_back({std::move(when), std::move(reply)});
}

void FakeAnthropic::set_fallback(std::function<FakeReply(const RecordedRequest&)> fallback) {
    std::lock_guard lock(mutex_);
    fallback_ = std::move(fallback);
}

void FakeAnthropic::require_api_key(std::string key) {
    std::lock_guard lock(mutex_);
    api_key_ = std::move(key);
}

void FakeAnthropic::tolerate_invalid_requests() {
    std::lock_guard lock(mutex_);
    tolerate_invalid_ = true;
}

std::vector<RecordedRequest> FakeAnthropic::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

size_t FakeAnthropic::request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

size_t FakeAnthropic::scripted_replies_left() const {
    std::lock_guard lock(mutex_);
    return script_.size();
}

std::vector<std::string> FakeAnthropic::problems() const {
    std::lock_guard lock(mutex_);
    return problems_;
}

void FakeAnthropic::handle(backend::web::Request request, std::function<void(Response)> respond) {
    RecordedRequest rec;
    rec.method = request.method;
    rec.path = request.path;
    rec.headers = request.headers;
    rec.body = request.body;
    rec.json = json::parse(request.body, nullptr, false);
    if (rec.json.is_discarded()) rec.json = nullptr;
    rec.received = std::chrono::steady_clock::now();

    std::unique_lock lock(mutex_);
    requests_.push_back(rec);
    const int serial = ++serial_;
    const std::string rid = fmt::format("req_fake{:06d}", serial);
    if (const auto refused = refusal_of(rec, api_key_)) {
        if (refused->product_fault && !tolerate_invalid_)
            problems_.push_back(fmt::format("request {} refused with {} {}: {}", serial,
                                            refused->status, refused->type, refused->message));
        lock.unlock();
        respond(error_response(refused->status, refused->type, refused->message, rid));
        return;
    }
    const auto scripted = std::find_if(script_.begin(), script_.end(),
                                       [&](const Scripted& s) { return !s.when || s.when(rec); });
    FakeReply reply;
    if (scripted != script_.end()) {
        reply = std::move(scripted->reply);
        script_.erase(scripted);
    } else if (fallback_) {
        auto fallback = fallback_;
        lock.unlock();
        reply = fallback(rec);
        lock.lock();
    } else {
        // Not a 404 that a caller might take for "no such model" and shrug off: the test fails
        // when the fake goes away, and the caller meanwhile gets an error it must report.
        problems_.push_back(fmt::format("request {} had no scripted reply (last user text: \"{}\")",
                                        serial, excerpt(rec.last_user_text())));
        reply = FakeReply::error(400, "invalid_request_error",
                                 "fake Messages API: no scripted reply for this request");
    }
    Response response = answer(rec, reply, serial);
    if (reply.delay.count() <= 0 && !reply.held_until.valid()) {
        lock.unlock();
        respond(std::move(response));
        return;
    }
    // A slow answer waits on a thread of its own so that the server keeps serving.
    delayed_.emplace_back([this, delay = reply.delay, held = reply.held_until,
                           respond = std::move(respond), response = std::move(response)]() mutable {
        std::unique_lock wait_lock(mutex_);
        stopping_cv_.wait_for(wait_lock, delay, [this] { return stopping_; });
        while (held.valid() && !stopping_ &&
               held.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            stopping_cv_.wait_for(wait_lock, std::chrono::milliseconds(10));
        wait_lock.unlock();
        respond(std::move(response));
    });
}

json FakeAnthropic::message_json(const FakeReply& reply, const json& request,
                                 const std::string& message_id) {
    int output_tokens = 1;
    for (const auto& block : reply.content)
        output_tokens += rough_tokens(block.dump());
    return {{"id", message_id},
            {"type", "message"},
            {"role", "assistant"},
            {"model", request.value("model", "")},
            {"content", reply.content},
            {"stop_reason", reply.stop_reason},
            {"stop_sequence", nullptr},
            {"usage",
             {{"input_tokens", rough_tokens(request.dump())},
              {"cache_creation_input_tokens", 0},
              {"cache_read_input_tokens", 0},
              {"output_tokens", output_tokens}}}};
}

std::string FakeAnthropic::sse_text(const FakeReply& reply, const json& request,
                                    const std::string& message_id) {
    json full = message_json(reply, request, message_id);
    json start = full;
    start["content"] = json::array();
    start["stop_reason"] = nullptr;
    start["usage"]["output_tokens"] = 1;
    std::string out = sse_event("message_start", {{"type", "message_start"}, {"message", start}});

    size_t index = 0;
    for (const auto& block : reply.content) {
        if (reply.fail_after_blocks && index == *reply.fail_after_blocks) {
            return out +
                   sse_event(
                       "error",
                       {{"type", "error"},
                        {"error", {{"type", reply.stream_error_type}, {"message", "Overloaded"}}}});
        }
        const std::string type = block.value("type", "");
        auto delta = [&](const json& d) {
            out += sse_event("content_block_delta",
                             {{"type", "content_block_delta"}, {"index", index}, {"delta", d}});
        };
        json opening = block;
        if (type == "text") {
            opening = {{"type", "text"}, {"text", ""}};
        } else if (type == "thinking") {
            opening = {{"type", "thinking"}, {"thinking", ""}, {"signature", ""}};
        } else if (block.contains("input")) {
            opening["input"] = json::object();
        }
        out += sse_event(
            "content_block_start",
            {{"type", "content_block_start"}, {"index", index}, {"content_block", opening}});
        if (index == 0) out += sse_event("ping", {{"type", "ping"}});
        if (type == "text") {
            for (const auto& fragment : stream_fragments(block.value("text", "")))
                delta({{"type", "text_delta"}, {"text", fragment}});
        } else if (type == "thinking") {
            delta({{"type", "thinking_delta"}, {"thinking", block.value("thinking", "")}});
            delta({{"type", "signature_delta"}, {"signature", block.value("signature", "")}});
        } else if (block.contains("input")) {
            delta({{"type", "input_json_delta"}, {"partial_json", ""}});
            for (const auto& piece : pieces(block["input"].dump(), 12))
                delta({{"type", "input_json_delta"}, {"partial_json", piece}});
        }
        out += sse_event("content_block_stop", {{"type", "content_block_stop"}, {"index", index}});
        ++index;
    }
    out += sse_event("message_delta",
                     {{"type", "message_delta"},
                      {"delta", {{"stop_reason", reply.stop_reason}, {"stop_sequence", nullptr}}},
                      {"usage", {{"output_tokens", full["usage"]["output_tokens"]}}}});
    out += sse_event("message_stop", {{"type", "message_stop"}});
    return out;
}

Response FakeAnthropic::answer(const RecordedRequest& rec, const FakeReply& reply,
                               int serial) const {
    const std::string rid = fmt::format("req_fake{:06d}", serial);
    Response r;
    switch (reply.kind) {
    case FakeReply::Kind::Error:
        r = error_response(reply.status, reply.error_type, reply.error_message, rid);
        break;
    case FakeReply::Kind::Raw:
        r.status = reply.status;
        r.body = reply.body;
        r.set_header("content-type", reply.content_type);
        r.set_header("request-id", rid);
        break;
    case FakeReply::Kind::Message: {
        const std::string mid = fmt::format("msg_fake{:06d}", serial);
        const bool streaming = rec.json.value("stream", false);
        r.status = 200;
        r.set_header("request-id", rid);
        if (streaming) {
            r.body = sse_text(reply, rec.json, mid);
            r.set_header("content-type", "text/event-stream; charset=utf-8");
            r.set_header("cache-control", "no-cache");
        } else {
            r.body = message_json(reply, rec.json, mid).dump();
            r.set_header("content-type", "application/json");
        }
        break;
    }
    }
    for (const auto& [k, v] : reply.headers)
        r.set_header(k, v);
    return r;
}

} // namespace testsupport
