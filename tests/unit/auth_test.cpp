#include "auth.h"

#include "errors.h"
#include "login_guard.h"
#include "runtime_settings.h"
#include "setup_wizard.h"
#include "support/app_home.h"
#include "support/crypto.h"
#include "support/helpers.h"

#include <gtest/gtest.h>

#include <ctime>
#include <thread>

using namespace backend;
using namespace support;

namespace {
std::string pin_error(const std::string& pin) {
    try {
        validate_pin(pin);
    } catch (const ValidationError& e) {
        return e.what();
    }
    return "";
}

std::string token_with(const std::string& install, long long expiry, const std::string& key) {
    const std::string payload = install + "." + std::to_string(expiry);
    return payload + "." + to_hex(hmac_sha256(key, payload));
}
} // namespace

TEST(Pin, Rules) {
    struct Case {
        std::string pin, error;
    } cases[] = {
        {"1234", ""},
        {"abcd", ""},
        {"12\u00e9\u00e9", ""},
        {"123", "PIN must be at least 4 characters."},
        {"\u00e9\u00e9\u00e9", "PIN must be at least 4 characters."},
        {"", "PIN must be at least 4 characters."},
        {"1111", "PIN cannot be all the same character."},
        {"\u00e9\u00e9\u00e9\u00e9", "PIN cannot be all the same character."},
        {std::string(64, '1') + "2", "PIN is too long."},
        {std::string(63, '1') + "2", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pin_error(c.pin), c.error) << c.pin;
}

TEST(Pin, HashesAreSaltedAndVerify) {
    const std::string a = hash_pin("2468");
    const std::string b = hash_pin("2468");
    EXPECT_NE(a, b);
    EXPECT_EQ(a.size(), 104u);
    EXPECT_EQ(a.rfind("scrypt$", 0), 0u);
    EXPECT_TRUE(verify_pin("2468", a));
    EXPECT_TRUE(verify_pin("2468", b));
    EXPECT_FALSE(verify_pin("2469", a));
    EXPECT_THROW(hash_pin(""), ValidationError);
}

TEST(Pin, MalformedStoredValuesFailQuietly) {
    const std::string good = hash_pin("2468");
    const std::string key = good.substr(good.rfind('$') + 1);
    for (const std::string& stored : std::vector<std::string>{
             std::string(""), "bcrypt$00$" + key, "scrypt$zz$" + key, "scrypt$" + key, "scrypt$00$",
             "scrypt$00$" + key + "$x", std::string("garbage")})
        EXPECT_FALSE(verify_pin("2468", stored)) << stored;
    EXPECT_FALSE(verify_pin("", good));
}

TEST(SessionToken, IssuedTokensVerifyUntilTheKeyChanges) {
    testsupport::TempAppHome home;
    const std::string token = issue_session_token("install-1");
    EXPECT_TRUE(verify_session_token(token));
    EXPECT_EQ(load_runtime_settings()["session_secret"].get<std::string>().size(), 43u)
        << "a key is created on first need";
    save_runtime_settings({{"session_secret", "another key"}});
    EXPECT_FALSE(verify_session_token(token));
}

TEST(SessionToken, RefusesExpiredTamperedAndMisshapenTokens) {
    testsupport::TempAppHome home;
    save_runtime_settings({{"session_secret", "k"}});
    const long long now = std::time(nullptr);
    const std::string good = token_with("id", now + 60, "k");
    EXPECT_TRUE(verify_session_token(good));
    std::string flipped = good;
    flipped.back() = flipped.back() == 'a' ? 'b' : 'a';
    for (const std::string& bad : std::vector<std::string>{
             token_with("id", now - 1, "k"), flipped, good + ".x", std::string("id.") + "abc.sig",
             std::string(""), std::string("no-dots"), token_with("id", now + 60, "other")})
        EXPECT_FALSE(verify_session_token(bad)) << bad;
}

TEST(SessionToken, EndingAllSessionsRefusesEveryEarlierTokenAndTellsTheListeners) {
    testsupport::TempAppHome home;
    const std::string before = issue_session_token("install-1");
    int told = 0, removed_told = 0;
    const int id = on_sessions_ended([&] { ++told; });
    const int removed = on_sessions_ended([&] { ++removed_told; });
    remove_sessions_ended_listener(removed);
    on_sessions_ended([] { throw std::runtime_error("a listener that fails"); });

    end_all_sessions();
    EXPECT_FALSE(verify_session_token(before));
    EXPECT_EQ(told, 1);
    EXPECT_EQ(removed_told, 0);
    const std::string after = issue_session_token("install-1");
    EXPECT_TRUE(verify_session_token(after));
    EXPECT_EQ(load_runtime_settings()["session_generation"], 1);

    end_all_sessions();
    EXPECT_FALSE(verify_session_token(after));
    EXPECT_FALSE(verify_session_token(before)) << "an old generation never comes back";
    EXPECT_EQ(told, 2);
    remove_sessions_ended_listener(id);
}

TEST(SessionToken, CookieAttributes) {
    testsupport::TempAppHome home;
    const std::string plain = session_cookie_value("local", false);
    EXPECT_EQ(plain.rfind("session=local.", 0), 0u);
    for (const char* attr : {"; HttpOnly", "; Max-Age=2592000", "; Path=/", "; SameSite=lax"})
        EXPECT_NE(plain.find(attr), std::string::npos) << attr;
    EXPECT_EQ(plain.find("Secure"), std::string::npos);
    EXPECT_NE(session_cookie_value("local", true).find("; Secure"), std::string::npos);
    EXPECT_NE(cleared_session_cookie_value().find("Max-Age=0; Path=/"), std::string::npos);
}

TEST(PublicPaths, OnlyThePagesStaticAndAuth) {
    for (const char* p :
         {"/", "/login", "/setup", "/health", "/docs", "/redoc", "/openapi.json", "/favicon.ico",
          "/static/css/app.css", "/api/auth/status", "/api/auth/login"})
        EXPECT_TRUE(is_public_path(p)) << p;
    for (const char* p : {"/api/accounts", "/api/setup/status", "/api/setup/access-pin", "/static",
                          "/healthz", "/api/authx", "/ws/chat", "/login/x"})
        EXPECT_FALSE(is_public_path(p)) << p;
}

TEST(RateLimiter, SlidingWindowPerKey) {
    RateLimiter limiter(5, 0.3);
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(limiter.check_and_record("a"));
    EXPECT_FALSE(limiter.check_and_record("a"));
    EXPECT_TRUE(limiter.check_and_record("b")) << "keys are independent";
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    EXPECT_TRUE(limiter.check_and_record("a")) << "old attempts left the window";
}

TEST(AccessPin, SettingAPinStoresHashKeyAndInstallIdOnce) {
    testsupport::TempAppHome home;
    EXPECT_FALSE(pin_configured());
    const std::string id = set_access_pin("2580");
    auto s = load_runtime_settings();
    EXPECT_TRUE(pin_configured());
    EXPECT_TRUE(verify_pin("2580", s["access_pin_hash"].get<std::string>()));
    EXPECT_EQ(s["session_secret"].get<std::string>().size(), 64u);
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(s["install_id"], id);

    const std::string first_key = s["session_secret"];
    EXPECT_EQ(set_access_pin("1357"), id) << "the install id is never replaced";
    EXPECT_NE(load_runtime_settings()["session_secret"], first_key);
    EXPECT_THROW(set_access_pin("999"), ValidationError);
    EXPECT_TRUE(verify_pin("1357", stored_pin_hash())) << "a refused PIN changes nothing";
}

TEST(AccessPin, AChangeEndsEverySessionAndForgetsTheWrongGuesses) {
    testsupport::TempAppHome home;
    set_access_pin("2580");
    const std::string token = issue_session_token("id");
    int told = 0;
    const int id = on_sessions_ended([&] { ++told; });
    for (int i = 0; i < LOGIN_FREE_FAILURES; ++i)
        ASSERT_TRUE(admit_login_attempt(false).admitted);
    ASSERT_FALSE(admit_login_attempt(false).admitted);

    set_access_pin("1357");
    EXPECT_FALSE(verify_session_token(token));
    EXPECT_EQ(told, 1);
    EXPECT_EQ(login_budget(false).failures, 0) << "guesses at the old PIN say nothing of the new";
    EXPECT_TRUE(admit_login_attempt(false).admitted);
    remove_sessions_ended_listener(id);
}

// Only whether the PIN has 6 characters is kept, never its length; a PIN stored before that
// was kept counts as short.
TEST(AccessPin, RemoteAccessNeedsSixCharacters) {
    testsupport::TempAppHome home;
    EXPECT_FALSE(stored_pin_long_enough_for_remote()) << "no PIN";
    save_runtime_settings({{"access_pin_hash", hash_pin("135790")}});
    EXPECT_FALSE(stored_pin_long_enough_for_remote()) << "stored without its length class";
    struct Case {
        std::string pin;
        bool long_enough;
    } cases[] = {{"2580", false},
                 {"25801", false},
                 {"258013", true},
                 // characters, not bytes
                 {"\u00e9\u00e8\u00eaab", false},
                 {"\u00e9\u00e8\u00ea\u00eb\u00e9\u00e8", true}};
    for (const auto& c : cases) {
        set_access_pin(c.pin);
        EXPECT_EQ(stored_pin_long_enough_for_remote(), c.long_enough) << c.pin;
        EXPECT_EQ(load_runtime_settings()["access_pin_long"], c.long_enough) << c.pin;
    }

    save_runtime_settings({{"remote_access_enabled", true}});
    const std::string before = stored_pin_hash();
    EXPECT_EQ(testsupport::message_of([] { set_access_pin("25801"); }),
              "PIN must be at least 6 characters while remote access is on.");
    EXPECT_EQ(stored_pin_hash(), before) << "nothing saved";
    EXPECT_EQ(testsupport::message_of([] { set_access_pin("1111"); }),
              "PIN cannot be all the same character.")
        << "the ordinary rules come first";
    set_access_pin("975310");
    EXPECT_TRUE(verify_pin("975310", stored_pin_hash()));
}
