#include "notifications.h"

#include "config.h"
#include "runtime_settings.h"
#include "support/http_client.h"
#include "support/logging.h"
#include "support/text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

using namespace support;

namespace backend {
namespace {

Logger log_("backend.notifications");

// "HTTP 400: invalid request: topic invalid" when the server explains itself in ntfy's error
// format, else "HTTP 400".
std::string status_error_text(const http::Response& response) {
    std::string text = "HTTP " + std::to_string(response.status);
    const auto body = nlohmann::json::parse(response.body, nullptr, false);
    if (body.is_object()) {
        auto it = body.find("error");
        if (it != body.end() && it->is_string()) text += ": " + it->get<std::string>();
    }
    return text;
}

// The "user:password" part of a URL, or "".
std::string url_userinfo(const std::string& url) {
    const size_t scheme_end = url.find("://");
    if (scheme_end == std::string::npos) return "";
    const size_t start = scheme_end + 3;
    const size_t end = std::min(url.find_first_of("/?#", start), url.size());
    const size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string::npos || at < start) return "";
    return url.substr(start, at - start);
}

std::string replace_all(std::string text, const std::string& needle, const std::string& with) {
    if (needle.empty()) return text;
    for (size_t pos = text.find(needle); pos != std::string::npos;
         pos = text.find(needle, pos + with.size()))
        text.replace(pos, needle.size(), with);
    return text;
}

} // namespace

std::string redact_url_credentials(const std::string& url) {
    return replace_all(url, url_userinfo(url), "***");
}

std::string ntfy_base_url() {
    auto stored = get_setting("ntfy_base_url");
    if (stored && !trim(*stored).empty()) return *stored;
    return DEFAULT_NTFY_BASE_URL;
}

int ntfy_priority(std::string_view name) {
    if (name == "min") return 1;
    if (name == "low") return 2;
    if (name == "high") return 4;
    if (name == "urgent") return 5;
    return 3;
}

std::string redact_topic(std::string_view topic) {
    const size_t length = utf8_length(topic);
    const size_t shown = std::min(length > 12 ? length - 12 : 0, length / 2);
    return utf8_prefix(topic, shown) + "\u2026";
}

PublishOutcome publish_json(const std::string& base_url, const NtfyMessage& message,
                            int timeout_seconds) noexcept {
    try {
        nlohmann::ordered_json body;
        body["topic"] = message.topic;
        body["title"] = message.title;
        body["message"] = message.message;
        body["priority"] = message.priority;
        if (!message.tags.empty()) body["tags"] = message.tags;
        if (message.click && !message.click->empty()) body["click"] = *message.click;

        const std::chrono::milliseconds timeout(timeout_seconds * 1000LL);
        http::Request request{
            .method = "POST",
            .url = base_url,
            .headers = {{"Content-Type", "application/json"}},
            // Text taken from mail may hold broken UTF-8; send U+FFFD rather than nothing.
            .body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
            .connect_timeout = timeout,
            .timeout = timeout,
        };
        const http::Response response = http::perform(request);
        if (response.ok()) return {true, ""};
        return {false, status_error_text(response)};
    } catch (const std::exception& e) {
        // Transport errors name the URL, which may carry a password for the server.
        return {false, replace_all(e.what(), url_userinfo(base_url), "***")};
    } catch (...) {
        return {false, "unknown error"};
    }
}

bool notify(const std::string& title, const std::string& message, const std::string& priority,
            const std::vector<std::string>& tags,
            const std::optional<std::string>& click_url) noexcept {
    std::string topic;
    try {
        topic = get_settings()->ntfy_topic.value_or("");
        if (topic.empty()) {
            log_.warning("NTFY_TOPIC is unset; skipping notification: {}", title);
            return false;
        }
        const PublishOutcome outcome = publish_json(ntfy_base_url(),
                                                    NtfyMessage{.topic = topic,
                                                                .title = title,
                                                                .message = message,
                                                                .priority = ntfy_priority(priority),
                                                                .tags = tags,
                                                                .click = click_url},
                                                    5);
        if (outcome.ok) return true;
        log_.warning("ntfy POST for topic {} failed: {}", redact_topic(topic), outcome.error);
    } catch (const std::exception& e) {
        try {
            log_.warning("ntfy POST for topic {} failed: {}", redact_topic(topic), e.what());
        } catch (...) {
        }
    } catch (...) {
    }
    return false;
}

} // namespace backend
