#pragma once
// Setting up pushes to the phone: a random topic, saving it, the ntfy:// subscription link and
// its QR code, and a test push that the setup wizard sends before anything is saved.
#include <optional>
#include <string>

namespace backend {

// A topic and the base URL of the server it lives on.
struct PushTopic {
    std::string topic;
    std::string base_url;
};

struct PushTestResult {
    bool ok = false;
    std::string message;
};

// "{prefix}-" and 16 URL-safe base64 characters of 12 random bytes (29 characters in all with
// the default prefix). The topic is the only secret between the product and the phone.
std::string generate_topic(const std::string& prefix = "nimbal-email");

// Stores the topic, and the base URL when one is given, in the settings file and drops the
// cached settings so the next push uses them. Returns the topic and the base URL in force.
// Throws when the settings file cannot be written.
PushTopic save_topic(const std::string& topic,
                     const std::optional<std::string>& base_url = std::nullopt);

// The configured topic ("" when none) and the base URL in force.
PushTopic get_current();

// "ntfy://{host[:port]}/{topic}", the host taken from `base_url` (else the one in force), or
// the public server's host when that URL names none.
std::string subscription_url(const std::string& topic,
                             const std::optional<std::string>& base_url = std::nullopt);

// An SVG image of a QR code (level M, smallest version) of the subscription link: one path,
// one-millimetre modules, a quiet zone of four modules. Throws ValidationError when the link
// is too long for any QR code.
std::string qr_svg(const std::string& topic,
                   const std::optional<std::string>& base_url = std::nullopt);
// The same image of any text; throws ValidationError(too_long) when no QR code holds it.
std::string qr_svg_of(const std::string& text, const std::string& too_long);

// Pushes a fixed test message to the given topic and server (else the configured ones)
// without saving them; 8 s time-out. Never throws.
PushTestResult send_test_notification(const std::optional<std::string>& topic = std::nullopt,
                                      const std::optional<std::string>& base_url = std::nullopt);

} // namespace backend
