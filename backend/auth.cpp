#include "auth.h"

#include "errors.h"
#include "runtime_settings.h"
#include "support/crypto.h"
#include "support/logging.h"
#include "support/text.h"

#include <charconv>
#include <ctime>
#include <vector>

using namespace support;

namespace backend {
namespace {

Logger log_("backend.auth");

constexpr uint64_t SCRYPT_N = 16384, SCRYPT_R = 8, SCRYPT_P = 1;
constexpr size_t SCRYPT_LEN = 32, SALT_LEN = 16;

std::string setting_text(const char* key) {
    const auto settings = load_runtime_settings();
    const auto& v = settings[key];
    return v.is_string() ? v.get<std::string>() : "";
}

long long stored_generation() {
    const auto v = load_runtime_settings()["session_generation"];
    return v.is_number_integer() ? v.get<long long>() : 0;
}

// Sessions issued before generations existed verify until the first one ends them.
std::string signed_payload(const std::string& payload, long long generation) {
    return generation == 0 ? payload : payload + "." + std::to_string(generation);
}

std::string signature(const std::string& key, const std::string& payload) {
    return to_hex(hmac_sha256(key, payload));
}

struct Listeners {
    std::mutex mutex;
    int next_id = 1;
    std::map<int, std::function<void()>> by_id;
};

Listeners& listeners() {
    static Listeners* l = new Listeners(); // used from threads that may outlive static cleanup
    return *l;
}

} // namespace

std::string hash_pin(const std::string& pin) {
    if (pin.empty()) throw ValidationError("PIN is empty");
    const std::string salt = random_bytes(SALT_LEN);
    const std::string key = scrypt(pin, salt, SCRYPT_N, SCRYPT_R, SCRYPT_P, SCRYPT_LEN);
    return "scrypt$" + to_hex(salt) + "$" + to_hex(key);
}

bool verify_pin(const std::string& pin, const std::string& stored) {
    if (pin.empty() || stored.empty()) return false;
    const auto first = stored.find('$');
    if (first == std::string::npos) return false;
    const auto second = stored.find('$', first + 1);
    if (second == std::string::npos || stored.find('$', second + 1) != std::string::npos)
        return false;
    if (stored.substr(0, first) != "scrypt") return false;
    const auto salt = from_hex(stored.substr(first + 1, second - first - 1));
    const auto expected = from_hex(stored.substr(second + 1));
    if (!salt || !expected || expected->empty()) return false;
    try {
        const std::string derived =
            scrypt(pin, *salt, SCRYPT_N, SCRYPT_R, SCRYPT_P, expected->size());
        return constant_time_equals(derived, *expected);
    } catch (const std::exception&) {
        return false;
    }
}

void validate_pin(const std::string& pin) {
    const std::u32string chars = utf8_decode(pin);
    if (chars.size() < 4) throw ValidationError("PIN must be at least 4 characters.");
    if (chars.size() > 64) throw ValidationError("PIN is too long.");
    if (chars.find_first_not_of(chars[0]) == std::u32string::npos)
        throw ValidationError("PIN cannot be all the same character.");
}

bool pin_long_enough_for_remote(const std::string& pin) {
    return utf8_decode(pin).size() >= REMOTE_PIN_MIN_LENGTH;
}

bool stored_pin_long_enough_for_remote() {
    return pin_configured() && load_runtime_settings()["access_pin_long"] == true;
}

std::string session_signing_key() {
    std::string key = setting_text("session_secret");
    if (!key.empty()) return key;
    key = base64url_encode(random_bytes(32));
    save_runtime_settings({{"session_secret", key}});
    return key;
}

std::string issue_session_token(const std::string& install_id, long long ttl_seconds) {
    const long long expiry = static_cast<long long>(std::time(nullptr)) + ttl_seconds;
    const std::string payload = install_id + "." + std::to_string(expiry);
    return payload + "." +
           signature(session_signing_key(), signed_payload(payload, stored_generation()));
}

bool verify_session_token(const std::string& token) {
    if (token.empty()) return false;
    const auto first = token.find('.');
    if (first == std::string::npos) return false;
    const auto second = token.find('.', first + 1);
    if (second == std::string::npos || token.find('.', second + 1) != std::string::npos)
        return false;
    const std::string install = token.substr(0, first);
    const std::string expiry_text = token.substr(first + 1, second - first - 1);
    const std::string given = token.substr(second + 1);
    long long expiry = 0;
    const char* b = expiry_text.data();
    const char* e = b + expiry_text.size();
    auto [ptr, ec] = std::from_chars(b, e, expiry);
    if (expiry_text.empty() || ec != std::errc() || ptr != e) return false;
    if (expiry < static_cast<long long>(std::time(nullptr))) return false;
    const auto settings = load_runtime_settings();
    const auto& key = settings["session_secret"];
    if (!key.is_string() || key.get_ref<const std::string&>().empty()) return false;
    const auto& generation = settings["session_generation"];
    const std::string payload =
        signed_payload(install + "." + std::to_string(expiry),
                       generation.is_number_integer() ? generation.get<long long>() : 0);
    return constant_time_equals(signature(key.get<std::string>(), payload), given);
}

void end_all_sessions() {
    mutate_runtime_settings([](ordered_json& s) {
        const auto& v = s["session_generation"];
        s["session_generation"] = (v.is_number_integer() ? v.get<long long>() : 0) + 1;
    });
    std::vector<std::function<void()>> to_call;
    {
        auto& l = listeners();
        std::lock_guard lock(l.mutex);
        for (const auto& [id, listener] : l.by_id)
            to_call.push_back(listener);
    }
    for (const auto& listener : to_call) {
        try {
            listener();
        } catch (const std::exception&) {
            log_.exception("a listener of ended sessions failed");
        }
    }
}

int on_sessions_ended(std::function<void()> listener) {
    auto& l = listeners();
    std::lock_guard lock(l.mutex);
    const int id = l.next_id++;
    l.by_id.emplace(id, std::move(listener));
    return id;
}

void remove_sessions_ended_listener(int id) {
    auto& l = listeners();
    std::lock_guard lock(l.mutex);
    l.by_id.erase(id);
}

bool is_public_path(const std::string& path) {
    static const char* exact[] = {"/",     "/login", "/setup",        "/health",
                                  "/docs", "/redoc", "/openapi.json", "/favicon.ico"};
    for (const char* p : exact)
        if (path == p) return true;
    return path.rfind("/static/", 0) == 0 || path.rfind("/api/auth/", 0) == 0;
}

std::string stored_pin_hash() {
    return setting_text("access_pin_hash");
}

bool pin_configured() {
    return !stored_pin_hash().empty();
}

bool cookie_authorizes(const std::map<std::string, std::string>& cookies) {
    auto it = cookies.find(SESSION_COOKIE);
    return verify_session_token(it == cookies.end() ? "" : it->second);
}

std::string install_id_or_local() {
    std::string id = setting_text("install_id");
    return id.empty() ? "local" : id;
}

std::string session_cookie_value(const std::string& install_id, bool secure) {
    std::string v = std::string(SESSION_COOKIE) + "=" + issue_session_token(install_id) +
                    "; HttpOnly; Max-Age=" + std::to_string(SESSION_TTL_SECONDS) +
                    "; Path=/; SameSite=lax";
    if (secure) v += "; Secure";
    return v;
}

std::string cleared_session_cookie_value() {
    return std::string(SESSION_COOKIE) +
           "=\"\"; expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; Path=/; SameSite=lax";
}

RateLimiter::RateLimiter(int max_events, double window_seconds)
    : max_events_(max_events), window_(window_seconds) {}

bool RateLimiter::check_and_record(const std::string& key) {
    const auto now = std::chrono::steady_clock::now();
    const auto cutoff =
        now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(window_);
    std::lock_guard lock(mutex_);
    auto& q = events_[key];
    while (!q.empty() && q.front() < cutoff)
        q.pop_front();
    if (static_cast<int>(q.size()) >= max_events_) return false;
    q.push_back(now);
    return true;
}

void RateLimiter::reset() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

RateLimiter& login_limiter() {
    static RateLimiter limiter(LOGIN_MAX_ATTEMPTS, LOGIN_WINDOW_SECONDS);
    return limiter;
}

} // namespace backend
