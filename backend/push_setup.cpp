#include "push_setup.h"

#include "config.h"
#include "errors.h"
#include "notifications.h"
#include "runtime_settings.h"
#include "support/crypto.h"
#include "support/logging.h"

#include <qrencode.h>

#include <memory>

using namespace support;

namespace backend {
namespace {

Logger log_("backend.push_setup");

constexpr size_t TOPIC_RANDOM_BYTES = 12;
constexpr int QR_QUIET_ZONE = 4; // modules of blank margin on every side

// The host (and port) of a URL: what lies between "://" and the path, without any user
// name or password. Empty when the text names no host.
std::string url_authority(const std::string& url) {
    const size_t scheme_end = url.find("://");
    if (scheme_end == std::string::npos) return "";
    const size_t start = scheme_end + 3;
    const size_t end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? end : end - start);
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) authority.erase(0, at + 1);
    return authority;
}

std::string nonempty_or(const std::optional<std::string>& value, const std::string& fallback) {
    return value && !value->empty() ? *value : fallback;
}

struct QrDeleter {
    void operator()(QRcode* code) const { QRcode_free(code); }
};

std::unique_ptr<QRcode, QrDeleter> encode_qr(const std::string& text,
                                             const std::string& too_long) {
    QRcode* code = nullptr;
    // Version 0 asks for the smallest symbol that holds the text.
    if (text.find('\0') == std::string::npos)
        code = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
    else
        code =
            QRcode_encodeData(static_cast<int>(text.size()),
                              reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M);
    if (!code) throw ValidationError(too_long);
    return std::unique_ptr<QRcode, QrDeleter>(code);
}

// All dark modules as one path: each horizontal run of dark modules is one rectangle.
std::string qr_path_data(const QRcode& code) {
    std::string d;
    const int width = code.width;
    for (int y = 0; y < width; ++y) {
        int x = 0;
        while (x < width) {
            if (!(code.data[y * width + x] & 1)) {
                ++x;
                continue;
            }
            const int start = x;
            while (x < width && (code.data[y * width + x] & 1))
                ++x;
            const int run = x - start;
            d += "M" + std::to_string(start + QR_QUIET_ZONE) + "," +
                 std::to_string(y + QR_QUIET_ZONE) + "h" + std::to_string(run) + "v1h-" +
                 std::to_string(run) + "z";
        }
    }
    return d;
}

} // namespace

std::string generate_topic(const std::string& prefix) {
    return prefix + "-" + base64url_encode(random_bytes(TOPIC_RANDOM_BYTES));
}

PushTopic save_topic(const std::string& topic, const std::optional<std::string>& base_url) {
    nlohmann::json updates = {{"ntfy_topic", topic}};
    if (base_url) updates["ntfy_base_url"] = *base_url;
    save_runtime_settings(updates);
    clear_settings_cache();
    return {topic, nonempty_or(base_url, ntfy_base_url())};
}

PushTopic get_current() {
    return {get_settings()->ntfy_topic.value_or(""), ntfy_base_url()};
}

std::string subscription_url(const std::string& topic, const std::optional<std::string>& base_url) {
    std::string host = url_authority(nonempty_or(base_url, ntfy_base_url()));
    if (host.empty()) host = url_authority(DEFAULT_NTFY_BASE_URL);
    return "ntfy://" + host + "/" + topic;
}

std::string qr_svg(const std::string& topic, const std::optional<std::string>& base_url) {
    return qr_svg_of(subscription_url(topic, base_url),
                     "The subscription link is too long for a QR code.");
}

std::string qr_svg_of(const std::string& text, const std::string& too_long) {
    const auto code = encode_qr(text, too_long);
    // One unit of the SVG is one module, drawn one millimetre wide.
    const std::string size = std::to_string(code->width + 2 * QR_QUIET_ZONE);
    std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + size + "mm\" height=\"" + size +
           "mm\" viewBox=\"0 0 " + size + " " + size + "\">";
    svg += "<rect width=\"" + size + "\" height=\"" + size + "\" fill=\"#ffffff\"/>";
    svg += "<path fill=\"#000000\" d=\"" + qr_path_data(*code) + "\"/>";
    svg += "</svg>\n";
    return svg;
}

PushTestResult send_test_notification(const std::optional<std::string>& topic,
                                      const std::optional<std::string>& base_url) {
    std::string server;
    try {
        const auto settings = get_settings();
        const std::string target = nonempty_or(topic, settings->ntfy_topic.value_or(""));
        if (target.empty()) return {false, "No ntfy topic configured."};
        server = nonempty_or(base_url, ntfy_base_url());
        const PublishOutcome outcome =
            publish_json(server,
                         NtfyMessage{.topic = target,
                                     .title = "Nimbal Email",
                                     .message = "Push works. Tap to open the dashboard.",
                                     .priority = 3,
                                     .tags = {"white_check_mark"},
                                     .click = settings->site_url},
                         8);
        if (outcome.ok) return {true, "Test sent. Check your phone in the next few seconds."};
        log_.warning("Test ntfy POST to {} failed: {}", redact_url_credentials(server),
                     outcome.error);
        return {false, "Failed: " + outcome.error};
    } catch (const std::exception& e) {
        log_.warning("Test ntfy POST to {} failed: {}", redact_url_credentials(server), e.what());
        return {false, std::string("Failed: ") + e.what()};
    }
}

} // namespace backend
