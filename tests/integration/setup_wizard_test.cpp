// The setup wizard over real HTTP: the step rule and its telemetry, the key test against the
// fake model server, the telemetry choice, completion with its one-time first briefing and
// sweeps, the client-file upload, and the Google sign-in against the emulator's OAuth
// endpoints (consent, refusal, a stray or foreign redirect, a time-out, a superseded attempt).
#include "accounts.h"
#include "config.h"
#include "database.h"
#include "fakes/fake_anthropic.h"
#include "runtime_settings.h"
#include "setup_wizard.h"
#include "support/background.h"
#include "support/env.h"
#include "support/files.h"
#include "support/gmail_fixture.h"
#include "support/google_oauth.h"
#include "support/helpers.h"
#include "support/running_app.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>
#include <thread>

using namespace backend;
using namespace support;
using testsupport::FakeAnthropic;
using testsupport::FakeReply;
using testsupport::GmailFixture;
using testsupport::RunningApp;
using Json = nlohmann::json;

namespace {

Json j(const http::Response& r) {
    return Json::parse(r.body);
}

std::vector<std::string> event_names(RunningApp& app, const std::string& name,
                                     const http::Headers& headers = {}) {
    std::vector<std::string> out;
    const Json diagnostics = j(app.get("/api/diagnostics", headers));
    for (const auto& row : diagnostics["recent"])
        if (row["event_name"] == name) out.push_back(row["payload"].dump());
    return out;
}

int mode_of(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// A multipart/form-data body with a text field `name` and a file field `file`.
http::Response upload(RunningApp& app, const std::optional<std::string>& name,
                      const std::optional<std::string>& file) {
    const std::string boundary = "----nimbaltest7MA4YWxkTrZu0gW";
    std::string body;
    if (name)
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\n" +
                *name + "\r\n";
    if (file)
        body += "--" + boundary +
                "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"client_secret.json\""
                "\r\nContent-Type: application/json\r\n\r\n" +
                *file + "\r\n";
    body += "--" + boundary + "--\r\n";
    return app.send("POST", "/api/setup/upload-client-secret", body,
                    {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
}

// ---- the status ----

TEST(SetupStatus, TheNextStepFollowsWhatIsConfiguredAndEachChangeIsRecordedOnce) {
    testsupport::TempAppHome home;
    RunningApp app;
    Json st = j(app.get("/api/setup/status"));
    EXPECT_EQ(st["next_step"], "anthropic_key");
    EXPECT_EQ(st["available_steps"],
              Json::array({"welcome", "anthropic_key", "add_account", "access_pin", "remote_access",
                           "push", "telemetry", "schedule", "finish"}));
    EXPECT_EQ(st["accounts_count"], 0);
    EXPECT_EQ(st["sandbox"], false);
    EXPECT_TRUE(load_runtime_settings()["setup_started_at"].is_number());
    const double started = load_runtime_settings()["setup_started_at"];
    j(app.get("/api/setup/status"));
    EXPECT_EQ(load_runtime_settings()["setup_started_at"], started) << "written once";
    EXPECT_EQ(event_names(app, "setup_step_reached").size(), 1u) << "a second poll records nothing";

    save_runtime_settings({{"anthropic_api_key", "sk-ant-test-key"}});
    clear_settings_cache();
    home.set_accounts_yaml("accounts:\n  - {name: work, email: w@example.org, enabled: false}\n");
    st = j(app.get("/api/setup/status"));
    EXPECT_EQ(st["next_step"], "add_account");
    EXPECT_EQ(st["accounts_count"], 1);
    EXPECT_EQ(st["enabled_accounts_count"], 0);

    home.set_accounts_yaml("accounts:\n  - {name: work, email: w@example.org, enabled: true}\n");
    EXPECT_EQ(j(app.get("/api/setup/status"))["next_step"], "access_pin");
    const auto pin = app.send("POST", "/api/setup/access-pin", R"({"pin": "4821"})");
    ASSERT_EQ(pin.status, 200) << pin.body;
    const http::Headers session = {{"Cookie", "session=" + testsupport::session_cookie_from(pin)}};
    EXPECT_EQ(app.get("/api/setup/status").status, 401) << "behind the PIN from now on";
    EXPECT_EQ(j(app.get("/api/setup/status", session))["next_step"], "remote_access");
    const auto skipped = app.send("POST", "/api/setup/remote-access/skip", "", session);
    EXPECT_EQ(j(skipped)["message"],
              "Remote access skipped. You can enable it later from the dashboard.");
    EXPECT_EQ(j(app.get("/api/setup/status", session))["next_step"], "push");
    const testsupport::ClosedPort no_ntfy; // the first briefing's push goes nowhere
    save_runtime_settings(
        {{"ntfy_topic", "nimbal-email-wizard01"}, {"ntfy_base_url", no_ntfy.url()}});
    clear_settings_cache();
    // The PIN step minted the install id: the telemetry step is passed over.
    st = j(app.get("/api/setup/status", session));
    EXPECT_EQ(st["telemetry_decided"], true);
    EXPECT_EQ(st["next_step"], "schedule");

    const auto done = app.send("POST", "/api/setup/complete", "", session);
    EXPECT_EQ(j(done), (Json{{"ok", true}, {"message", "Setup complete"}}));
    BackgroundTasks::wait_idle();
    const size_t steps_recorded = event_names(app, "setup_step_reached", session).size();
    EXPECT_EQ(j(app.get("/api/setup/status", session))["next_step"], "done");
    EXPECT_EQ(event_names(app, "setup_step_reached", session).size(), steps_recorded);
    // anthropic_key, add_account, access_pin, remote_access, push and schedule: once each.
    EXPECT_EQ(steps_recorded, 6u);
}

// ---- the key ----

class AnthropicKeyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        env_set("ANTHROPIC_BASE_URL", model.base_url());
        app = std::make_unique<RunningApp>();
    }
    void TearDown() override { env_unset("ANTHROPIC_BASE_URL"); }
    http::Response post(const std::string& key) {
        return app->send("POST", "/api/setup/anthropic-key", Json{{"key", key}}.dump());
    }
    testsupport::TempAppHome home;
    FakeAnthropic model;
    std::unique_ptr<RunningApp> app;
};

TEST_F(AnthropicKeyTest, AWorkingKeyIsSavedTrimmedAndOthersAreRefusedWithTheirReason) {
    model.require_api_key("sk-ant-api03-good");
    model.set_fallback([](const auto&) { return FakeReply::text("pong"); });

    // Refused before any request: no prefix, or nothing but blanks.
    for (const char* bad : {"not-a-key-at-all", "             "}) {
        const Json r = j(post(bad));
        EXPECT_EQ(r["ok"], false) << bad;
        EXPECT_EQ(r["message"], "This does not look like an Anthropic API key (sk-ant-\u2026).")
            << bad;
    }
    EXPECT_EQ(model.request_count(), 0u);
    EXPECT_EQ(post("sk-short").status, 422) << "at least 10 characters";

    const Json rejected = j(post("sk-ant-api03-wrong"));
    EXPECT_EQ(rejected["ok"], false);
    EXPECT_EQ(rejected["message"].get<std::string>().rfind("Anthropic rejected the key: ", 0), 0u)
        << rejected;
    EXPECT_TRUE(load_runtime_settings()["anthropic_api_key"] == "") << "nothing saved";

    const Json ok = j(post("  sk-ant-api03-good \n"));
    EXPECT_EQ(ok, (Json{{"ok", true}, {"message", "Key works."}}));
    EXPECT_EQ(load_runtime_settings()["anthropic_api_key"], "sk-ant-api03-good");
    EXPECT_EQ(get_settings()->anthropic_api_key, "sk-ant-api03-good");
    const auto sent = model.requests().back().json;
    EXPECT_EQ(sent["model"], "claude-haiku-4-5-20251001");
    EXPECT_EQ(sent["max_tokens"], 8);
    EXPECT_EQ(event_names(*app, "setup_anthropic_key_tested").size(), 4u) << "every test";

    testsupport::ClosedPort nobody;
    env_set("ANTHROPIC_BASE_URL", nobody.url());
    const Json unreachable = j(post("sk-ant-api03-other"));
    EXPECT_EQ(unreachable["ok"], false);
    EXPECT_EQ(unreachable["message"].get<std::string>().rfind("Could not reach Anthropic: ", 0), 0u)
        << unreachable;
}

// ---- telemetry and completion ----

TEST(SetupChoices, TheTelemetryChoiceIsSavedAndMintsTheInstallIdOnce) {
    testsupport::TempAppHome home;
    RunningApp app;
    const auto yes =
        app.send("POST", "/api/setup/telemetry", R"({"events": true, "crashes": false})");
    EXPECT_EQ(j(yes)["message"], "Thanks \u2014 we'll send anonymous usage data.");
    const std::string id = load_runtime_settings()["install_id"];
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(load_runtime_settings()["telemetry_opt_in"], true);
    EXPECT_EQ(load_runtime_settings()["crash_reports_opt_in"], false);
    const auto no =
        app.send("POST", "/api/setup/telemetry", R"({"events": false, "crashes": true})");
    EXPECT_EQ(j(no)["message"], "Saved (no data will be sent).");
    EXPECT_EQ(load_runtime_settings()["install_id"], id) << "never replaced";
    EXPECT_EQ(app.send("POST", "/api/setup/telemetry", R"({"events": true})").status, 422);
}

TEST(SetupChoices, CompletingTwiceAtOnceBriefsOnceAndSweepsOnce) {
    GmailFixture gmail("work");
    RunningApp app;
    // Two completions at the same instant.
    auto a =
        std::async(std::launch::async, [&] { return app.send("POST", "/api/setup/complete"); });
    auto b =
        std::async(std::launch::async, [&] { return app.send("POST", "/api/setup/complete"); });
    EXPECT_EQ(a.get().status, 200);
    EXPECT_EQ(b.get().status, 200);
    BackgroundTasks::wait_idle();
    int briefings = 0;
    session_scope([&](Session& s) {
        auto q = s.query("SELECT COUNT(*) FROM briefing_runs");
        q.executeStep();
        briefings = q.getColumn(0).getInt();
    });
    EXPECT_EQ(briefings, 1);
    EXPECT_EQ(list_backlog_runs(std::nullopt, 10).size(), 1u);
    EXPECT_EQ(load_runtime_settings()["first_brief_done"], true);
    EXPECT_EQ(load_runtime_settings()["setup_completed"], true);
    const auto completed = event_names(app, "setup_completed");
    ASSERT_EQ(completed.size(), 2u);
    EXPECT_EQ(Json::parse(completed[0])["duration_seconds"], 0) << "never polled: no start time";
}

TEST(SetupChoices, AFirstBriefingThatFailsCanRunAgainLater) {
    testsupport::TempAppHome home;
    init_db();
    home.write("config/accounts.yaml", "accounts: [unclosed\n");
    clear_settings_cache();
    trigger_first_briefing();
    EXPECT_EQ(load_runtime_settings()["first_brief_done"], false);
}

// ---- the client file ----

TEST(ClientFileUpload, OnlyAnOAuthClientFileIsStored) {
    testsupport::TempAppHome home;
    RunningApp app;
    const std::string good =
        R"({"installed": {"client_id": "x.apps.example", "client_secret": "s"}})";
    const auto saved = upload(app, "home", good);
    ASSERT_EQ(saved.status, 200) << saved.body;
    const auto path = home / "credentials/home/client_secret.json";
    EXPECT_EQ(j(saved)["message"], "Saved client_secret.json for home at " + path.string());
    EXPECT_EQ(read_file(path), good);
    EXPECT_EQ(mode_of(path), 0600);

    struct Case {
        std::optional<std::string> name, file;
        int status;
        std::string detail_start;
    };
    const std::vector<Case> cases = {
        {"Home", good, 400, "Invalid account name"},
        {"../evil", good, 400, "Invalid account name"},
        {"other", "{", 400, "client_secret.json is not valid JSON: "},
        {"other", "[1, 2]", 400, "client_secret.json must contain an 'installed' or 'web' object."},
        {"other", R"({"token": "a", "refresh_token": "b"})", 400,
         "client_secret.json must contain an 'installed' or 'web' object."},
        {"other", std::string("{\"installed\": \"\xff\xfe\"}"), 400,
         "client_secret.json is not UTF-8"},
        {"other", std::nullopt, 422, ""},
        {std::nullopt, good, 422, ""},
    };
    for (const auto& c : cases) {
        const auto r = upload(app, c.name, c.file);
        EXPECT_EQ(r.status, c.status) << c.name.value_or("-") << ": " << r.body;
        if (!c.detail_start.empty()) {
            EXPECT_EQ(j(r)["detail"].get<std::string>().rfind(c.detail_start, 0), 0u) << r.body;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(home / "credentials/other"));
    EXPECT_FALSE(std::filesystem::exists(home / "credentials/evil"));
    // A JSON body is not an upload.
    EXPECT_EQ(app.send("POST", "/api/setup/upload-client-secret", R"({"name": "x"})").status, 415);
}

// A client file may name Google's own endpoints only: a doctored one would have the wizard open
// any address as the consent page, or post the code, the client secret and the PKCE verifier
// to any host.
TEST(ClientFileUpload, AFileThatNamesAddressesOtherThanGooglesIsRefused) {
    testsupport::TempAppHome home;
    env_unset("NIMBAL_EMAIL_GMAIL_API_URL"); // Gmail itself: no emulator stands in for Google
    RunningApp app;
    const Json google = Json::parse(R"({"installed": {
        "client_id": "123-abc.apps.googleusercontent.com", "project_id": "nimbal-mail-1234",
        "auth_uri": "https://accounts.google.com/o/oauth2/auth",
        "token_uri": "https://oauth2.googleapis.com/token",
        "auth_provider_x509_cert_url": "https://www.googleapis.com/oauth2/v1/certs",
        "client_secret": "GOCSPX-abcdefghijklmnopqrstu", "redirect_uris": ["http://localhost"]}})");
    const auto saved = upload(app, "home", google.dump());
    EXPECT_EQ(saved.status, 200) << saved.body;

    struct Case {
        const char *section, *field, *uri;
    };
    const Case cases[] = {
        {"installed", "auth_uri", "javascript:alert(document.cookie)"},
        {"installed", "auth_uri", "data:text/html,<script>alert(1)</script>"},
        {"installed", "auth_uri", "http://accounts.google.com/o/oauth2/auth"},
        {"installed", "auth_uri", "https://accounts.google.com.evil.example/o/oauth2/auth"},
        {"installed", "auth_uri", "https://accounts.google.com@evil.example/o/oauth2/auth"},
        {"installed", "auth_uri", "https://ACCOUNTS.GOOGLE.COM/o/oauth2/auth"},
        {"installed", "auth_uri", "https://accounts.gооgle.com/o/oauth2/auth"}, // Cyrillic o
        {"installed", "token_uri", "https://evil.example/token"},
        {"installed", "token_uri", "http://oauth2.googleapis.com/token"},
        {"installed", "token_uri", "https://oauth2.googleapis.com@evil.example/token"},
        {"installed", "token_uri", "https://xn--oauth2-googleapis-abc.com/token"},
        {"installed", "token_uri", "http://127.0.0.1:1/token"},
        {"web", "token_uri", "https://evil.example/token"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.section) + "." + c.field + " = " + c.uri);
        Json doc = google;
        doc[c.section] = google["installed"];
        doc[c.section][c.field] = c.uri;
        const auto r = upload(app, "other", doc.dump());
        EXPECT_EQ(r.status, 400) << r.body;
        const std::string detail = j(r)["detail"];
        EXPECT_EQ(detail.rfind("client_secret.json is not Google's OAuth client file: '" +
                                   std::string(c.field) + "' must be ",
                               0),
                  0u)
            << detail;
        EXPECT_NE(detail.find(std::string(c.field) == "auth_uri"
                                  ? "(https://accounts.google.com/o/oauth2/auth or "
                                  : "(https://oauth2.googleapis.com/token, "),
                  std::string::npos)
            << "says what is allowed: " << detail;
    }
    EXPECT_FALSE(std::filesystem::exists(home / "credentials/other")) << "nothing written";
}

// ---- the Google sign-in ----

class OAuthTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The emulator's client file is the shared one; "home" signs in through it.
        app = std::make_unique<RunningApp>();
    }
    void TearDown() override {
        detail::wait_for_oauth_attempts();
        detail::set_oauth_timeout(std::chrono::seconds(OAUTH_TIMEOUT_SECONDS));
    }
    Json start(const std::string& name = "home") {
        const auto r = app->send("POST", "/api/setup/start-oauth", Json{{"name", name}}.dump());
        EXPECT_EQ(r.status, 200) << r.body;
        return j(r);
    }
    Json status(const std::string& name = "home") {
        return j(app->get("/api/setup/oauth-status?name=" + name));
    }
    // What the browser does with the consent page: the emulator answers with a redirect to
    // the listener, which the browser follows.
    http::Response consent(const std::string& auth_url) {
        const auto page = http::perform({.url = auth_url});
        EXPECT_EQ(page.status, 302) << page.body;
        return http::perform({.url = page.header("Location").value_or("")});
    }
    Json wait_until_done(const std::string& name = "home") {
        for (int i = 0; i < 500; ++i) {
            const Json s = status(name);
            if (s["status"] != "pending") return s;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return status(name);
    }
    GmailFixture gmail{"work"};
    std::unique_ptr<RunningApp> app;
};

TEST_F(OAuthTest, ConsentWritesTheTokenAndCreatesTheLabelsTheBriefingNeeds) {
    EXPECT_EQ(status(), (Json{{"status", "idle"},
                              {"started_at", nullptr},
                              {"completed_at", nullptr},
                              {"error", ""}}));
    const Json started = start();
    EXPECT_EQ(started["status"], "pending");
    EXPECT_TRUE(started["started_at"].is_number());
    const std::string url = started["auth_url"];
    EXPECT_EQ(url.rfind(gmail.emulator().auth_uri() + "?", 0), 0u) << url;
    for (const char* part : {"code_challenge_method=S256",
                             "code_challenge=", "state=", "redirect_uri=http%3A%2F%2F127.0.0.1%3A",
                             "scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fgmail.modify%20"
                             "https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fgmail.settings.basic"})
        EXPECT_NE(url.find(part), std::string::npos) << part;

    const auto landing = consent(url);
    EXPECT_EQ(landing.status, 200);
    EXPECT_NE(landing.body.find("Signed in"), std::string::npos);
    const Json done = wait_until_done();
    EXPECT_EQ(done["status"], "success") << done;
    EXPECT_TRUE(done["started_at"].is_null());
    EXPECT_TRUE(done["completed_at"].is_number());
    EXPECT_EQ(done["labels_created"].size(), get_settings()->labels.size());

    const auto token = gmail.home() / "credentials/home/token.json";
    EXPECT_EQ(mode_of(token), 0600);
    // Google's form, usable for Gmail: the labels are there now.
    const auto credentials = load_authorized_user_file(token, oauth_scopes());
    EXPECT_FALSE(credentials.refresh_token.empty());
    EXPECT_NE(gmail.emulator().label_id(get_settings()->labels.front().name), "");
    EXPECT_EQ(event_names(*app, "setup_oauth_completed").size(), 1u);

    // Signing in again (re-authorisation) creates nothing new.
    const Json again = j(app->send("POST", "/api/accounts/home/reauth"));
    consent(again["auth_url"].get<std::string>());
    EXPECT_TRUE(wait_until_done()["labels_created"].empty());
}

TEST_F(OAuthTest, AForeignRedirectIsRefusedAndTheAttemptGoesOn) {
    const Json started = start();
    const std::string url = started["auth_url"];
    const auto page = http::perform({.url = url});
    const std::string location = page.header("Location").value_or("");
    const std::string listener = location.substr(0, location.find('?'));
    for (const std::string& stray :
         {listener + "?state=forged&code=abc", listener + "?code=abc", listener + "favicon.ico"}) {
        const auto r = http::perform({.url = stray});
        EXPECT_EQ(r.status, 400) << stray;
        EXPECT_EQ(status()["status"], "pending") << stray;
    }
    EXPECT_EQ(http::perform({.url = location}).status, 200);
    EXPECT_EQ(wait_until_done()["status"], "success");
}

TEST_F(OAuthTest, DeniedConsentAndSilenceEndTheAttemptWithAnError) {
    sandbox::Knobs deny;
    deny.deny_consent = true;
    gmail.emulator().set_knobs(deny);
    const auto refused = consent(start()["auth_url"].get<std::string>());
    EXPECT_EQ(refused.status, 400);
    Json done = wait_until_done();
    EXPECT_EQ(done["status"], "error");
    EXPECT_EQ(done["error"], "Google sign-in was cancelled: the permission was not granted.");
    EXPECT_FALSE(std::filesystem::exists(gmail.home() / "credentials/home/token.json"));

    detail::set_oauth_timeout(std::chrono::milliseconds(300));
    start();
    done = wait_until_done();
    EXPECT_EQ(done["status"], "error");
    EXPECT_EQ(done["error"].get<std::string>().rfind("No answer from Google's sign-in", 0), 0u);
    const auto events = event_names(*app, "setup_oauth_completed");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(Json::parse(events[0])["ok"], false);
    EXPECT_EQ(Json::parse(events[0])["error_kind"], "account_auth");
}

TEST_F(OAuthTest, ALateConsentOfASupersededAttemptWritesTheTokenButNotTheState) {
    const std::string first = start()["auth_url"];
    const Json second = start();
    consent(first);
    // The token arrives; the record stays with the second attempt.
    for (int i = 0;
         i < 500 && !std::filesystem::exists(gmail.home() / "credentials/home/token.json"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(std::filesystem::exists(gmail.home() / "credentials/home/token.json"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(status()["status"], "pending");
    EXPECT_TRUE(event_names(*app, "setup_oauth_completed").empty());
    consent(second["auth_url"].get<std::string>());
    EXPECT_EQ(wait_until_done()["status"], "success");
}

TEST_F(OAuthTest, StartRefusesBadNamesAndMissingClientFiles) {
    EXPECT_EQ(
        app->send("POST", "/api/setup/start-oauth", Json{{"name", std::string(32, 'a')}}.dump())
            .status,
        422);
    const auto upper = app->send("POST", "/api/setup/start-oauth", R"({"name": "Home Mail"})");
    EXPECT_EQ(upper.status, 400);
    EXPECT_EQ(j(upper)["detail"].get<std::string>().rfind("Invalid account name", 0), 0u)
        << upper.body;
    std::filesystem::remove(gmail.home() / "credentials/client_secret.json");
    const auto missing = app->send("POST", "/api/setup/start-oauth", R"({"name": "home"})");
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(j(missing)["detail"],
              "client_secret.json not found for 'home' (checked " +
                  (gmail.home() / "credentials/home/client_secret.json").string() +
                  " and the shared " + (gmail.home() / "credentials/client_secret.json").string() +
                  "). Upload it before starting OAuth.");
    EXPECT_EQ(status()["status"], "idle");
    EXPECT_EQ(app->get("/api/setup/oauth-status").status, 422);
}

// A file placed by hand (shared or the account's own) is held to the upload's rule, on the
// wizard's path and on the re-authorisation of the accounts page.
TEST_F(OAuthTest, AClientFilePlacedByHandIsHeldToTheSameRule) {
    const Json emulator_file = gmail.emulator().client_secret_json();
    struct Case {
        const char* file;
        const char* field;
        std::string uri;
    };
    testsupport::ClosedPort elsewhere; // a loopback port that is not the emulator's
    const Case cases[] = {
        {"credentials/client_secret.json", "auth_uri", "javascript:alert(document.cookie)"},
        {"credentials/client_secret.json", "token_uri", "https://evil.example/token"},
        {"credentials/work/client_secret.json", "token_uri", elsewhere.url() + "/token"},
        {"credentials/work/client_secret.json", "auth_uri",
         "https://accounts.google.com@evil.example/o/oauth2/auth"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + ": " + c.field + " = " + c.uri);
        Json doc = emulator_file;
        doc["installed"][c.field] = c.uri;
        gmail.home().write(c.file, doc.dump());
        for (const std::string path : {"/api/setup/start-oauth", "/api/accounts/work/reauth"}) {
            const bool wizard = path == "/api/setup/start-oauth";
            const auto r = app->send("POST", path, wizard ? R"({"name": "work"})" : "");
            EXPECT_EQ(r.status, 400) << path << ": " << r.body;
            const std::string detail = j(r)["detail"];
            EXPECT_NE(detail.find((gmail.home() / c.file).string() +
                                  " is not a usable OAuth client file: '" + c.field + "' must be "),
                      std::string::npos)
                << detail;
            EXPECT_NE(detail.find("or an address of the Gmail emulator at " + gmail_api_root()),
                      std::string::npos)
                << detail;
        }
        EXPECT_EQ(status("work")["status"], "idle") << "no attempt, no listener";
        std::filesystem::remove(gmail.home() / c.file);
        gmail.home().write("credentials/client_secret.json", emulator_file.dump());
    }
}

// Loopback endpoints are the Gmail emulator's, and only while the product's Gmail calls go to
// it (as in sandbox mode): an install that talks to Gmail itself refuses them.
TEST_F(OAuthTest, TheEmulatorsClientFileIsAcceptedOnlyWhileTheEmulatorServesGmail) {
    const std::string emulator_file = gmail.emulator().client_secret_json().dump();
    EXPECT_EQ(upload(*app, "home", emulator_file).status, 200);
    consent(start()["auth_url"].get<std::string>());
    EXPECT_EQ(wait_until_done()["status"], "success");

    const testsupport::ClosedPort other_loopback;
    for (const std::optional<std::string>& gmail_root :
         {std::optional<std::string>(), std::optional(other_loopback.url())}) {
        SCOPED_TRACE(gmail_root.value_or("Gmail itself"));
        if (gmail_root)
            env_set("NIMBAL_EMAIL_GMAIL_API_URL", *gmail_root);
        else
            env_unset("NIMBAL_EMAIL_GMAIL_API_URL");
        const auto refused = upload(*app, "other", emulator_file);
        EXPECT_EQ(refused.status, 400);
        EXPECT_EQ(j(refused)["detail"].get<std::string>().rfind(
                      "client_secret.json is not Google's OAuth client file: 'auth_uri' must be "
                      "Google's sign-in page",
                      0),
                  0u)
            << refused.body;
        for (const std::string path : {"/api/setup/start-oauth", "/api/accounts/home/reauth"}) {
            const auto r = app->send("POST", path,
                                     path == "/api/setup/start-oauth" ? R"({"name": "home"})" : "");
            EXPECT_EQ(r.status, 400) << path << ": " << r.body;
            EXPECT_NE(r.body.find("is not a usable OAuth client file: 'auth_uri' must be"),
                      std::string::npos)
                << r.body;
        }
    }
    env_set("NIMBAL_EMAIL_GMAIL_API_URL", gmail.emulator().base_url());
    EXPECT_FALSE(std::filesystem::exists(gmail.home() / "credentials/other"));
    EXPECT_EQ(status()["status"], "success") << "the refused starts left the last attempt alone";
}

TEST_F(OAuthTest, MissingLabelsAreCreatedFromTheAccountsPage) {
    const auto client = get_account_manager()->get_client("work");
    client->call("POST", "labels", {}, Json{{"name", "My own label"}});
    client->call("POST", "labels", {}, Json{{"name", get_settings()->labels[0].name}});
    const Json first = j(app->send("POST", "/api/accounts/work/create-labels"));
    EXPECT_EQ(first["created"].size(), get_settings()->labels.size() - 1);
    EXPECT_EQ(first["existing"], Json::array({get_settings()->labels[0].name}));
    EXPECT_NE(gmail.emulator().label_id("My own label"), "") << "the user's label stays";
    const Json second = j(app->send("POST", "/api/accounts/work/create-labels"));
    EXPECT_TRUE(second["created"].empty());
    EXPECT_EQ(second["detail"], "Every label already exists.");
}

} // namespace
