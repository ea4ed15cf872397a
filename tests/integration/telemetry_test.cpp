// Telemetry in the running application: the start-up step records AppStarted, the diagnostics
// routes sit behind the access gate, an opted-in install reaches the ingest service, and an
// unhandled error reaches the crash-report project.
#include "runtime_settings.h"
#include "support/env.h"
#include "support/http_client.h"
#include "telemetry_init.h"
#include "web/main.h"
#include "web/server.h"

#include "quillet_telemetry/sentry.h"

#include "fakes/fake_ingest.h"
#include "fakes/fake_sentry.h"
#include "support/app_home.h"

#include <gtest/gtest.h>

using namespace backend;
using namespace support;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

// The product's web application with its start-up and shutdown steps, served on an ephemeral
// loopback port.
class ServedApp {
  public:
    explicit ServedApp(const std::function<void(web::App&)>& before_start = {})
        : app_(web::create_app()) {
        if (before_start) before_start(*app_);
        app_->run_startup();
        server_ = std::make_unique<web::ThreadedHttpServer>(
            [app = app_.get()](web::Request req, web::Respond respond) {
                app->handle(std::move(req), std::move(respond));
            });
        server_->start();
    }
    ~ServedApp() {
        server_->stop();
        app_->run_shutdown();
    }

    web::App& app() { return *app_; }

    http::Response call(const std::string& method, const std::string& path,
                        const std::string& body = "", http::Headers headers = {},
                        std::chrono::milliseconds timeout = 30s) const {
        if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
        return http::perform({.method = method,
                              .url = server_->base_url() + path,
                              .headers = std::move(headers),
                              .body = body,
                              .timeout = timeout});
    }

  private:
    std::unique_ptr<web::App> app_;
    std::unique_ptr<web::ThreadedHttpServer> server_;
};

std::string session_cookie(const http::Response& r) {
    for (const auto& [name, value] : r.headers)
        if (name == "set-cookie" && value.rfind("session=", 0) == 0)
            return value.substr(0, value.find(';'));
    return "";
}

class TelemetryInApp : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* v : {INGEST_URL_ENV, SENTRY_DSN_ENV})
            env_unset(v);
        quillet_telemetry::shutdown_sentry();
    }
    void TearDown() override {
        reset_telemetry();
        quillet_telemetry::shutdown_sentry();
        for (const char* v : {INGEST_URL_ENV, SENTRY_DSN_ENV})
            env_unset(v);
    }
    testsupport::TempAppHome home_;
};

} // namespace

TEST_F(TelemetryInApp, FreshStartRecordsAppStartedUnderTheUninitializedId) {
    ServedApp served;
    ASSERT_TRUE(served.app().state().telemetry);
    EXPECT_EQ(served.app().state().telemetry, get_telemetry());

    const auto r = served.call("GET", "/api/diagnostics");
    ASSERT_EQ(r.status, 200) << r.body;
    const Json body = r.json();
    EXPECT_EQ(body["events_opt_in"], false);
    EXPECT_EQ(body["crashes_opt_in"], false);
    EXPECT_EQ(body["install_id"], "uninitialized");
    ASSERT_EQ(body["recent"].size(), 1u);
    const Json& row = body["recent"][0];
    EXPECT_EQ(row["event_name"], "app_started");
    EXPECT_EQ(row["uploaded"], false);
    EXPECT_EQ(row["payload"]["event_name"], "app_started");
    EXPECT_EQ(row["payload"]["os"], "linux");
    EXPECT_EQ(row["payload"]["install_id"], "uninitialized");
    EXPECT_EQ(row["payload"]["app_name"], "sorvane");
    EXPECT_EQ(row["payload"]["app_version"], "0.1.0");
    EXPECT_TRUE(std::filesystem::exists(home_ / "data" / "metrics.db"));

    const auto echo = served.call("POST", "/api/_telemetry", R"({"event_name":"page_view"})");
    EXPECT_EQ(echo.status, 200);
    EXPECT_EQ(echo.json(), Json({{"ok", true}}));
    EXPECT_EQ(served.call("POST", "/api/_telemetry", "{not json").status, 400);
    // Nothing the page posts is stored.
    EXPECT_EQ(served.call("GET", "/api/diagnostics").json()["recent"].size(), 1u);
}

TEST_F(TelemetryInApp, DiagnosticsSitBehindThePinAndThePinStepIsRecorded) {
    ServedApp served;
    const auto set = served.call("POST", "/api/setup/access-pin", R"({"pin":"4821"})");
    ASSERT_EQ(set.status, 200) << set.body;
    const std::string cookie = session_cookie(set);
    ASSERT_FALSE(cookie.empty());

    for (const auto& [method, path] :
         {std::pair{"GET", "/api/diagnostics"}, std::pair{"POST", "/api/_telemetry"}}) {
        const auto refused = served.call(method, path, method == std::string("POST") ? "{}" : "");
        EXPECT_EQ(refused.status, 401) << path;
        EXPECT_EQ(refused.json()["detail"], "Authentication required.") << path;
    }

    const auto r = served.call("GET", "/api/diagnostics", "", {{"Cookie", cookie}});
    ASSERT_EQ(r.status, 200) << r.body;
    const Json body = r.json();
    EXPECT_EQ(body["recent"][0]["event_name"], "setup_pin_set");
    EXPECT_EQ(body["recent"][1]["event_name"], "app_started");
    // The PIN step minted an install id, but this process keeps the one it started with.
    EXPECT_NE(load_runtime_settings()["install_id"], "");
    EXPECT_EQ(body["install_id"], "uninitialized");
    EXPECT_EQ(body["recent"][0]["payload"]["install_id"], "uninitialized");
}

TEST_F(TelemetryInApp, OptedInInstallDeliversItsEventsToTheIngestService) {
    testsupport::FakeIngest ingest;
    env_set(INGEST_URL_ENV, ingest.base_url());
    save_runtime_settings(
        {{"install_id", "0d9a2f7e-3b4c-4d5e-8f60-718293a4b5c6"}, {"telemetry_opt_in", true}});
    ServedApp served;
    auto telemetry = served.app().state().telemetry;
    ASSERT_TRUE(telemetry->flush_thread_started());
    telemetry->flush(); // the thread's first round would come 30 seconds later

    ASSERT_EQ(ingest.request_count(), 1u);
    const auto request = ingest.requests()[0];
    EXPECT_EQ(request.path, "/events");
    EXPECT_EQ(request.header("Authorization"), "Bearer 0d9a2f7e-3b4c-4d5e-8f60-718293a4b5c6");
    EXPECT_EQ(request.json["app_name"], "sorvane");
    ASSERT_EQ(request.json["batch"].size(), 1u);
    const auto& item = request.json["batch"][0];
    EXPECT_EQ(item["id"], 1);
    EXPECT_EQ(item["event_name"], "app_started");
    EXPECT_EQ(item["payload"]["install_id"], "0d9a2f7e-3b4c-4d5e-8f60-718293a4b5c6");

    const Json body = served.call("GET", "/api/diagnostics").json();
    EXPECT_EQ(body["events_opt_in"], true);
    EXPECT_EQ(body["recent"][0]["uploaded"], true);
}

TEST_F(TelemetryInApp, UnhandledErrorsReachTheCrashReportProjectWhenOptedIn) {
    testsupport::FakeSentry sentry;
    env_set(SENTRY_DSN_ENV, sentry.dsn());
    save_runtime_settings({{"crash_reports_opt_in", true}});
    ServedApp served([](web::App& app) {
        app.route("GET", "/api/explode", [](web::Request&, web::RequestContext&) -> web::Response {
            throw std::runtime_error("handler blew up");
        });
    });
    const auto r = served.call("GET", "/api/explode");
    EXPECT_EQ(r.status, 500);
    ASSERT_TRUE(sentry.wait_for_envelopes(1, 5s));
    const auto env = sentry.envelopes()[0];
    EXPECT_EQ(env.event["release"], "sorvane@0.1.0");
    EXPECT_EQ(env.event["environment"], "production");
    EXPECT_EQ(env.event["exception"]["values"][0]["value"], "handler blew up");
}

TEST_F(TelemetryInApp, TheErrorAnswerDoesNotWaitForTheCrashReport) {
    testsupport::FakeSentry sentry;
    sentry.hold();
    env_set(SENTRY_DSN_ENV, sentry.dsn());
    save_runtime_settings({{"crash_reports_opt_in", true}});
    ServedApp served([](web::App& app) {
        app.route("GET", "/api/explode", [](web::Request&, web::RequestContext&) -> web::Response {
            throw std::runtime_error("handler blew up");
        });
    });
    // The crash-report service does not answer yet; the 500 still comes at once.
    const auto r = served.call("GET", "/api/explode", "", {}, 2s);
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(sentry.envelopes().empty());
    sentry.release();
    ASSERT_TRUE(sentry.wait_for_envelopes(1, 5s));
    EXPECT_EQ(sentry.envelopes()[0].event["exception"]["values"][0]["value"], "handler blew up");
}
