#pragma once
// The dashboard's access PIN: the PIN hash, signed session tokens, the public paths and the
// login rate limiter. Settings hold the hash, the signing key, the session generation and the
// install id.
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

namespace backend {

inline constexpr const char* SESSION_COOKIE = "session";
inline constexpr long long SESSION_TTL_SECONDS = 2592000;
inline constexpr int LOGIN_MAX_ATTEMPTS = 5;
inline constexpr int LOGIN_WINDOW_SECONDS = 60;

// "scrypt$<salt hex>$<key hex>"; throws ValidationError "PIN is empty".
std::string hash_pin(const std::string& pin);
bool verify_pin(const std::string& pin, const std::string& stored);
// Throws ValidationError with the rule's message.
void validate_pin(const std::string& pin);

// A PIN exposed to the internet through the tunnel must be longer than the shortest allowed.
inline constexpr size_t REMOTE_PIN_MIN_LENGTH = 6;
inline constexpr const char* REMOTE_PIN_TOO_SHORT_MESSAGE =
    "PIN must be at least 6 characters while remote access is on.";
// Counts characters, as the PIN rules do.
bool pin_long_enough_for_remote(const std::string& pin);
// Whether the stored PIN is. Only that fact is kept beside the hash (settings key
// access_pin_long); a PIN stored before it was kept counts as short until it is set again.
bool stored_pin_long_enough_for_remote();

// Tokens are signed over the session generation too (settings key session_generation), so
// that moving it on ends every session at once; generation 0 signs the bare payload.
std::string issue_session_token(const std::string& install_id,
                                long long ttl_seconds = SESSION_TTL_SECONDS);
bool verify_session_token(const std::string& token);

// Logout and a PIN change: no cookie issued before verifies any more. Then the listeners run
// (on the caller's thread), so that connections opened with such a cookie can be closed.
void end_all_sessions();
// Returns an id for remove_sessions_ended_listener.
int on_sessions_ended(std::function<void()> listener);
void remove_sessions_ended_listener(int id);

bool is_public_path(const std::string& path);
bool pin_configured();
// The stored PIN hash ("" when no PIN is set).
std::string stored_pin_hash();
bool cookie_authorizes(const std::map<std::string, std::string>& cookies);

// The signing key; creates and stores one when none is stored yet.
std::string session_signing_key();

// Set-Cookie values for the session cookie and for its deletion.
std::string session_cookie_value(const std::string& install_id, bool secure);
std::string cleared_session_cookie_value();

// The install id, or "local" while none has been minted.
std::string install_id_or_local();

class RateLimiter {
public:
    RateLimiter(int max_events, double window_seconds);
    // True when the event is allowed (and then recorded).
    bool check_and_record(const std::string& key);
    void reset();

private:
    int max_events_;
    std::chrono::duration<double> window_;
    std::mutex mutex_;
    std::unordered_map<std::string, std::deque<std::chrono::steady_clock::time_point>> events_;
};

RateLimiter& login_limiter();

} // namespace backend
