// The web shell over real HTTP: pages and redirects, the access gate, PIN login, the
// cross-origin policy, host and media-type checks, validation answers and static files.
#include "config.h"
#include "runtime_settings.h"
#include "setup_wizard.h"
#include "support/app_home.h"
#include "support/running_app.h"

#include <gtest/gtest.h>

using namespace backend;
using namespace support;
using testsupport::RunningApp;
using testsupport::TempAppHome;
using Json = nlohmann::json;

namespace {

Json body_json(const http::Response& r) {
    return Json::parse(r.body);
}

std::string detail_of(const http::Response& r) {
    auto j = body_json(r);
    return j["detail"].is_string() ? j["detail"].get<std::string>() : j["detail"].dump();
}

http::Headers with_cookie(const std::string& token) {
    return {{"Cookie", "session=" + token}};
}

} // namespace

TEST(Pages, FreshInstallIsSentToSetup) {
    TempAppHome home;
    RunningApp app;
    auto r = app.get("/");
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header("location"), "/setup");

    auto setup = app.get("/setup");
    EXPECT_EQ(setup.status, 200);
    EXPECT_EQ(setup.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(setup.body.find("{{"), std::string::npos) << "asset_v was substituted";

    // Pages run only this server's own scripts and styles, and no other site may frame them.
    for (const char* path : {"/setup", "/login"}) {
        auto page = app.get(path);
        EXPECT_EQ(page.header("content-security-policy"),
                  "default-src 'self'; frame-ancestors 'none'; object-src 'none'; "
                  "base-uri 'none'; form-action 'self'")
            << path;
        EXPECT_EQ(page.header("x-frame-options"), "DENY") << path;
        EXPECT_EQ(page.body.find("style=\""), std::string::npos) << path << ": inline style";
    }

    auto health = app.get("/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, R"({"status":"ok"})");
}

TEST(Pages, ConfiguredOlderInstallIsMarkedComplete) {
    TempAppHome home;
    home.set_accounts_yaml("accounts:\n  - {name: work, email: w@x, enabled: true}\n");
    save_runtime_settings({{"anthropic_api_key", "sk-test"}});
    RunningApp app;
    EXPECT_EQ(app.get("/").status, 200);
    EXPECT_TRUE(setup_completed());
}

TEST(Gate, WithAPinOnlyPublicPathsAreOpen) {
    TempAppHome home;
    set_access_pin("2580");
    mark_complete();
    RunningApp app;

    auto root = app.get("/");
    EXPECT_EQ(root.status, 303);
    EXPECT_EQ(root.header("location"), "/login?return=/");

    // Dot segments are resolved before the gate decides: these are /api/accounts.
    for (const char* path : {"/api/accounts", "/api/setup/status", "/api/nonexistent",
                             "/api/auth/%2e%2e/accounts", "/static/%2E%2E/api/accounts"}) {
        auto r = app.get(path);
        EXPECT_EQ(r.status, 401) << path;
        EXPECT_EQ(detail_of(r), "Authentication required.") << path;
    }
    for (const char* path : {"/health", "/setup", "/login", "/static/css/app.css"})
        EXPECT_EQ(app.get(path).status, 200) << path;

    auto status = app.get("/api/auth/status");
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(body_json(status), (Json{{"authenticated", false}, {"pin_configured", true}}));
}

TEST(Gate, WithoutAPinEverythingIsOpen) {
    TempAppHome home;
    RunningApp app;
    EXPECT_EQ(app.get("/api/accounts").status, 200);
    EXPECT_EQ(body_json(app.get("/api/auth/status")),
              (Json{{"authenticated", false}, {"pin_configured", false}}));
}

TEST(Login, WrongPinRightPinLogoutAndPinChange) {
    TempAppHome home;
    mark_complete();
    RunningApp app;
    EXPECT_EQ(app.send("POST", "/api/auth/login", R"({"pin":"2580"})").status, 409);

    auto set = app.send("POST", "/api/setup/access-pin", R"({"pin":"2580"})");
    ASSERT_EQ(set.status, 200);
    EXPECT_EQ(body_json(set), (Json{{"ok", true}, {"message", "Access PIN saved."}}));
    const std::string first = testsupport::session_cookie_from(set);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(app.get("/api/accounts", with_cookie(first)).status, 200);

    auto wrong = app.send("POST", "/api/auth/login", R"({"pin":"0000"})");
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(detail_of(wrong), "Incorrect PIN.");

    auto right = app.send("POST", "/api/auth/login", R"({"pin":"2580"})");
    EXPECT_EQ(right.status, 200);
    EXPECT_EQ(body_json(right), (Json{{"authenticated", true}, {"pin_configured", true}}));
    const std::string second = testsupport::session_cookie_from(right);
    EXPECT_EQ(body_json(app.get("/api/auth/status", with_cookie(second)))["authenticated"], true);
    EXPECT_EQ(app.get("/", with_cookie(second)).status, 200);

    auto logout = app.send("POST", "/api/auth/logout");
    EXPECT_EQ(logout.status, 200);
    EXPECT_EQ(body_json(logout), (Json{{"authenticated", false}, {"pin_configured", true}}));
    EXPECT_NE(logout.header("set-cookie")->find("Max-Age=0"), std::string::npos);

    // A PIN change signs with a new key: older sessions end, the returned one works.
    auto change =
        app.send("POST", "/api/setup/access-pin", R"({"pin":"1357"})", with_cookie(second));
    ASSERT_EQ(change.status, 200);
    EXPECT_EQ(app.get("/api/accounts", with_cookie(second)).status, 401);
    EXPECT_EQ(
        app.get("/api/accounts", with_cookie(testsupport::session_cookie_from(change))).status,
        200);

    auto cookie = change.header("set-cookie").value_or("");
    EXPECT_EQ(cookie.find("Secure"), std::string::npos) << "plain http";
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
}

// Behind the tunnel the browser speaks https to the site URL: the cookie must say Secure there,
// and only there (a browser on plain http to 127.0.0.1 would drop it).
TEST(Login, SecureCookieForTheHttpsSiteUrl) {
    TempAppHome home;
    save_runtime_settings({{"site_url", "https://box.example"}});
    set_access_pin("2580");
    RunningApp app;
    struct Case {
        const char* host;
        bool secure;
    } cases[] = {{"box.example", true}, {"127.0.0.1", false}, {"localhost:8000", false}};
    for (const auto& c : cases) {
        auto r = app.send("POST", "/api/auth/login", R"({"pin":"2580"})", {{"Host", c.host}});
        ASSERT_EQ(r.status, 200) << c.host;
        EXPECT_EQ(r.header("set-cookie").value_or("").find("Secure") != std::string::npos, c.secure)
            << c.host;
    }
}

TEST(Login, SixthAttemptInAMinuteIsRefusedEvenWithTheRightPin) {
    TempAppHome home;
    set_access_pin("2580");
    RunningApp app;
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(app.send("POST", "/api/auth/login", R"({"pin":"0000"})").status, 401);
    auto sixth = app.send("POST", "/api/auth/login", R"({"pin":"2580"})");
    EXPECT_EQ(sixth.status, 429);
    EXPECT_EQ(detail_of(sixth), "Too many attempts. Wait a minute, then try again.");
}

TEST(Login, PinRulesAndBodyValidation) {
    TempAppHome home;
    RunningApp app;
    struct Case {
        const char* body;
        int status;
        const char* detail_text;
    } cases[] = {
        {R"({"pin":"111"})", 400, "PIN must be at least 4 characters."},
        {R"({"pin":"1111"})", 400, "PIN cannot be all the same character."},
        {R"({"pin":""})", 422, nullptr},
        {R"({})", 422, nullptr},
        {R"({"pin": 1234})", 422, nullptr},
        {"not json", 422, nullptr},
    };
    for (const auto& c : cases) {
        auto r = app.send("POST", "/api/setup/access-pin", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        if (c.detail_text) {
            EXPECT_EQ(detail_of(r), c.detail_text) << c.body;
        }
    }
    auto too_long =
        app.send("POST", "/api/setup/access-pin", Json{{"pin", std::string(65, '7')}}.dump());
    ASSERT_EQ(too_long.status, 422);
    const auto problem = body_json(too_long)["detail"][0];
    EXPECT_EQ(problem["loc"], (Json{"body", "pin"}));
    EXPECT_FALSE(problem["msg"].get<std::string>().empty());
    EXPECT_EQ(load_runtime_settings()["access_pin_hash"], "");
}

TEST(Hardening, ForeignHostNamesAreRefused) {
    TempAppHome home;
    save_runtime_settings({{"site_url", "https://box.example"}});
    RunningApp app;
    for (const char* host : {"evil.example", "evil.example:8000", "127.0.0.1.evil.example"}) {
        auto r = app.get("/health", {{"Host", host}});
        EXPECT_EQ(r.status, 421) << host;
        EXPECT_TRUE(body_json(r).contains("detail"));
    }
    for (const char* host :
         {"localhost:8000", "127.0.0.1", "[::1]:8000", "box.example", "BOX.example:443"})
        EXPECT_EQ(app.get("/health", {{"Host", host}}).status, 200) << host;
}

TEST(Hardening, JsonBodiesNeedTheJsonMediaType) {
    TempAppHome home;
    RunningApp app;
    auto form = app.send("POST", "/api/accounts", R"({"name":"a","email":"b"})",
                         {{"Content-Type", "text/plain"}});
    EXPECT_EQ(form.status, 415);
    EXPECT_EQ(app.send("POST", "/api/auth/logout", "",
                       {{"Content-Type", "application/x-www-form-urlencoded"}})
                  .status,
              415)
        << "a cross-site form cannot trigger a body-less action either";
    EXPECT_EQ(app.send("POST", "/api/accounts", R"({"name":"a","email":"b"})",
                       {{"Content-Type", "application/json; charset=utf-8"}})
                  .status,
              201);
}

TEST(Cors, LoopbackOriginsAndTheSiteUrl) {
    TempAppHome home;
    save_runtime_settings({{"site_url", "https://box.example"}});
    RunningApp app;
    http::Headers preflight = {{"Origin", "https://box.example"},
                               {"Access-Control-Request-Method", "POST"},
                               {"Access-Control-Request-Headers", "content-type"}};
    auto ok = app.send("OPTIONS", "/api/accounts", "", preflight);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.header("access-control-allow-origin"), "https://box.example");
    EXPECT_EQ(ok.header("access-control-allow-credentials"), "true");
    EXPECT_EQ(ok.header("access-control-allow-headers"), "content-type");

    preflight[0].second = "https://evil.example";
    EXPECT_EQ(app.send("OPTIONS", "/api/accounts", "", preflight).status, 400);

    // The loopback origins are those of the port the server is bound to: a page that another
    // program serves on the default port gets no credentialed answer.
    const std::string own = "http://localhost:" + std::to_string(app.port());
    auto simple = app.get("/api/accounts", {{"Origin", own}});
    EXPECT_EQ(simple.header("access-control-allow-origin"), own);
    ASSERT_NE(app.port(), 8000);
    for (const char* foreign_origin : {"https://evil.example", "http://localhost:8000"}) {
        auto foreign = app.get("/api/accounts", {{"Origin", foreign_origin}});
        EXPECT_FALSE(foreign.header("access-control-allow-origin").has_value()) << foreign_origin;
    }
}

TEST(Cors, TheTunnelOriginCountsOnlyWhileRemoteAccessIsOn) {
    TempAppHome home;
    save_runtime_settings({{"tunnel_subdomain", "box.example"},
                           {"remote_access_enabled", true},
                           {"site_url", "https://box.example"}});
    RunningApp app;
    const http::Headers from_tunnel = {{"Origin", "https://box.example"}};
    EXPECT_EQ(app.get("/api/accounts", from_tunnel).header("access-control-allow-origin"),
              "https://box.example");
    save_runtime_settings({{"remote_access_enabled", false}});
    clear_settings_cache();
    EXPECT_FALSE(
        app.get("/api/accounts", from_tunnel).header("access-control-allow-origin").has_value());
}

TEST(Routing, UnknownPathsAndMethods) {
    TempAppHome home;
    RunningApp app;
    auto missing = app.get("/api/nothing-here");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(detail_of(missing), "Not Found");
    EXPECT_EQ(app.send("DELETE", "/health").status, 405);
}

TEST(Static, ServesFilesWithTypesAndRevalidation) {
    TempAppHome home;
    RunningApp app;
    auto css = app.get("/static/css/app.css");
    ASSERT_EQ(css.status, 200);
    EXPECT_EQ(css.header("content-type"), "text/css; charset=utf-8");
    EXPECT_EQ(css.header("cache-control"), "no-cache");
    const auto etag = css.header("etag");
    ASSERT_TRUE(etag);
    EXPECT_EQ(app.get("/static/css/app.css", {{"If-None-Match", *etag}}).status, 304);
    EXPECT_EQ(app.get("/static/css/app.css?v=1").header("cache-control"),
              "public, max-age=31536000, immutable");

    for (const char* path :
         {"/static/%2e%2e/%2e%2e/backend/paths.cpp", "/static/..%2f..%2fREADME.md", "/static/css/",
          "/static/nope.js", "/static/%2fetc%2fpasswd"})
        EXPECT_EQ(app.get(path).status, 404) << path;
}
