#include "fakes/fake_sentry.h"

#include "web/server.h"

#include <optional>

namespace testsupport {
namespace {

using backend::web::Request;
using backend::web::Response;
using Json = nlohmann::ordered_json;

std::optional<Json> parse_line(const std::string& text, size_t& pos) {
    const auto end = text.find('\n', pos);
    if (end == std::string::npos) return std::nullopt;
    Json value = Json::parse(text.substr(pos, end - pos), nullptr, false);
    pos = end + 1;
    if (value.is_discarded()) return std::nullopt;
    return value;
}

// "Sentry sentry_version=7, sentry_client=…, sentry_key=…" → the value of `key`.
std::string auth_field(const std::string& header, const std::string& key) {
    const auto at = header.find(key + "=");
    if (at == std::string::npos) return "";
    const auto start = at + key.size() + 1;
    const auto end = header.find(',', start);
    return header.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

} // namespace

FakeSentry::FakeSentry(std::string public_key, std::string project_id)
    : public_key_(std::move(public_key)), project_id_(std::move(project_id)) {
    server_ = std::make_unique<backend::web::ThreadedHttpServer>(
        [this](Request req, backend::web::Respond respond) { respond(handle(req), nullptr); });
    server_->start();
}

FakeSentry::~FakeSentry() {
    release();
    server_->stop();
}

std::string FakeSentry::dsn() const {
    return "http://" + public_key_ + "@127.0.0.1:" + std::to_string(server_->port()) + "/" +
           project_id_;
}

std::vector<SentryEnvelope> FakeSentry::envelopes() const {
    std::lock_guard lock(mutex_);
    return envelopes_;
}

size_t FakeSentry::refused_count() const {
    std::lock_guard lock(mutex_);
    return refused_;
}

bool FakeSentry::wait_for_envelopes(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return envelopes_.size() >= count; });
}

void FakeSentry::hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
}

void FakeSentry::release() {
    {
        std::lock_guard lock(mutex_);
        held_ = false;
    }
    changed_.notify_all();
}

Response FakeSentry::handle(const Request& request) {
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !held_; });
    }
    auto refuse = [this](int status, const std::string& why) {
        std::lock_guard lock(mutex_);
        ++refused_;
        return Response::detail(status, why);
    };
    if (request.method != "POST" || request.path != "/api/" + project_id_ + "/envelope/")
        return refuse(404, "Not Found");

    SentryEnvelope envelope;
    envelope.path = request.path;
    envelope.auth_header = request.header("X-Sentry-Auth").value_or("");
    envelope.content_type = request.header("Content-Type").value_or("");
    if (envelope.auth_header.rfind("Sentry ", 0) != 0 ||
        auth_field(envelope.auth_header, "sentry_key") != public_key_ ||
        auth_field(envelope.auth_header, "sentry_version") != "7")
        return refuse(401, "bad envelope authentication header");

    size_t pos = 0;
    auto header = parse_line(request.body, pos);
    auto item = parse_line(request.body, pos);
    if (!header || !item || item->value("type", "") != "event")
        return refuse(400, "malformed envelope");
    std::string payload;
    if (item->contains("length")) {
        const size_t length = (*item)["length"].get<size_t>();
        if (pos + length > request.body.size()) return refuse(400, "item shorter than its length");
        payload = request.body.substr(pos, length);
    } else {
        payload = request.body.substr(pos, request.body.find('\n', pos) - pos);
    }
    Json event = Json::parse(payload, nullptr, false);
    if (event.is_discarded() || !event.is_object()) return refuse(400, "event is not JSON");
    envelope.header = std::move(*header);
    envelope.item_header = std::move(*item);
    envelope.event = std::move(event);
    const std::string id = envelope.header.value("event_id", "");
    {
        std::lock_guard lock(mutex_);
        envelopes_.push_back(std::move(envelope));
    }
    changed_.notify_all();
    return Response::json(200, {{"id", id}});
}

} // namespace testsupport
