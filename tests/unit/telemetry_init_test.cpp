// The product's telemetry wiring: settings and environment precedence, the never-throwing
// wrappers, and the small helpers.
#include "telemetry_init.h"

#include "runtime_settings.h"
#include "support/env.h"
#include "support/logging.h"
#include "web/app.h"
#include "web/telemetry.h"

#include "quillet_telemetry/sentry.h"

#include "fakes/fake_ingest.h"
#include "support/app_home.h"

#include <gtest/gtest.h>

using namespace backend;
using namespace support;
using quillet_telemetry::Json;

namespace {

// An event whose class declares a field the privacy guard refuses.
class LeakyEvent final : public telemetry::SorvaneEvent {
  public:
    LeakyEvent()
        : SorvaneEvent({"LeakyEvent", "leaky", {{.name = "subject"}}}, Json{{"subject", "hi"}}) {}
};

class TelemetryWiring : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* v : {INGEST_URL_ENV, SENTRY_DSN_ENV})
            env_unset(v);
        reset_telemetry();
        quillet_telemetry::shutdown_sentry();
    }
    void TearDown() override {
        if (auto t = get_telemetry()) t->shutdown();
        reset_telemetry();
        quillet_telemetry::shutdown_sentry();
        for (const char* v : {INGEST_URL_ENV, SENTRY_DSN_ENV})
            env_unset(v);
    }
    testsupport::TempAppHome home_;
};

} // namespace

TEST_F(TelemetryWiring, FreshSettingsGiveALocalOnlyClientUnderTheUninitializedId) {
    LogCapture logs;
    testsupport::FakeIngest ingest;
    env_set(INGEST_URL_ENV, ingest.base_url());
    auto t = build_telemetry("0.1.0");
    EXPECT_EQ(get_telemetry(), t);
    const auto& o = t->options();
    EXPECT_EQ(o.install_id, "uninitialized");
    EXPECT_EQ(o.app_name, "sorvane");
    EXPECT_EQ(o.app_version, "0.1.0");
    EXPECT_FALSE(o.events_opt_in);
    EXPECT_FALSE(o.crashes_opt_in);
    EXPECT_EQ(o.ingest_url, ingest.base_url());
    EXPECT_FALSE(o.sentry_dsn.has_value());
    EXPECT_EQ(o.local_sink_path, home_ / "data" / "metrics.db");
    EXPECT_TRUE(
        logs.contains("INFO backend.telemetry_init: telemetry initialized: "
                      "events_opt_in=False crashes_opt_in=False install_id=uninitia\u2026"));

    t->track(telemetry::AppStarted({.os = detect_os()}));
    t->flush();
    EXPECT_EQ(ingest.request_count(), 0u);
    EXPECT_EQ(t->diagnostics()[0]["uploaded"], false);
    EXPECT_FALSE(t->flush_thread_started());
}

TEST_F(TelemetryWiring, StoredChoicesAndTheDsnPrecedence) {
    struct Case {
        const char* name;
        const char* settings_dsn;
        const char* env_dsn;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"settings wins", "https://a@settings.example/1", "https://b@env.example/2",
         "https://a@settings.example/1"},
        {"environment next", "", "https://b@env.example/2", "https://b@env.example/2"},
        {"build default last", "", "",
         *telemetry::DEFAULT_SENTRY_DSN ? std::optional<std::string>(telemetry::DEFAULT_SENTRY_DSN)
                                        : std::nullopt},
    };
    for (const auto& c : cases) {
        save_runtime_settings({{"install_id", "8c1f6a52-8d7e-4c11-9a65-0f3b2a1c9d00"},
                               {"telemetry_opt_in", true},
                               {"crash_reports_opt_in", false},
                               {"sentry_dsn", c.settings_dsn}});
        if (*c.env_dsn)
            env_set(SENTRY_DSN_ENV, c.env_dsn);
        else
            env_unset(SENTRY_DSN_ENV);
        auto t = build_telemetry("0.1.0");
        EXPECT_EQ(t->options().sentry_dsn, c.expected) << c.name;
        EXPECT_EQ(t->options().install_id, "8c1f6a52-8d7e-4c11-9a65-0f3b2a1c9d00") << c.name;
        EXPECT_TRUE(t->options().events_opt_in) << c.name;
        EXPECT_FALSE(t->options().crashes_opt_in) << c.name;
        t->shutdown();
    }
}

TEST_F(TelemetryWiring, OptedInInstallUploadsToTheIngestNamedByTheEnvironment) {
    testsupport::FakeIngest ingest;
    env_set(INGEST_URL_ENV, ingest.base_url());
    save_runtime_settings(
        {{"install_id", "8c1f6a52-8d7e-4c11-9a65-0f3b2a1c9d00"}, {"telemetry_opt_in", true}});
    auto t = build_telemetry("0.1.0");
    t->track(telemetry::SetupPinSet());
    t->flush();
    ASSERT_EQ(ingest.request_count(), 1u);
    const auto r = ingest.requests()[0];
    EXPECT_EQ(r.header("Authorization"), "Bearer 8c1f6a52-8d7e-4c11-9a65-0f3b2a1c9d00");
    EXPECT_EQ(r.json["app_name"], "sorvane");
    EXPECT_EQ(r.json["batch"][0]["event_name"], "setup_pin_set");
    EXPECT_EQ(r.json["batch"][0]["payload"]["app_version"], "0.1.0");
}

TEST_F(TelemetryWiring, WrappersNeverThrowAndLogWhatWentWrong) {
    web::App app("Sorvane", "0.1.0");
    // No client yet: nothing happens.
    EXPECT_NO_THROW(track_safe(app, telemetry::SetupPinSet()));
    EXPECT_NO_THROW(track_safe_global(telemetry::SetupPinSet()));

    auto t = build_telemetry("0.1.0");
    app.state().telemetry = t;
    {
        LogCapture logs;
        track_safe(app, LeakyEvent());
        track_safe_global(LeakyEvent());
        size_t hits = 0;
        for (const auto& line : logs.lines())
            if (line.find("telemetry track failed for LeakyEvent") != std::string::npos) ++hits;
        EXPECT_EQ(hits, 2u);
        EXPECT_TRUE(logs.contains("forbidden field 'subject' at path 'subject'"));
    }
    EXPECT_TRUE(t->diagnostics().empty());

    t->shutdown(); // the store is closed now
    LogCapture logs;
    EXPECT_NO_THROW(track_safe(app, telemetry::SetupPinSet()));
    EXPECT_NO_THROW(track_safe_global(telemetry::SetupPinSet()));
    EXPECT_TRUE(
        logs.contains("ERROR quillet_telemetry.client: Local sink write failed for setup_pin_set"));
}

TEST_F(TelemetryWiring, AccountIndexCountsEveryConfiguredAccount) {
    home_.set_accounts_yaml(R"(accounts:
  - name: personal
    email: me@example.com
    enabled: false
  - name: work
    email: me@work.example
    enabled: true
)");
    EXPECT_EQ(account_index("personal"), 0);
    EXPECT_EQ(account_index("work"), 1);
    EXPECT_EQ(account_index("Work"), -1);
    EXPECT_EQ(account_index("nobody"), -1);
}

TEST(TelemetryOs, NamesMapToTheirLabels) {
    struct Case {
        const char* system;
        const char* label;
    };
    for (const Case c : {Case{"Darwin", "darwin"}, Case{"Linux", "linux"}, Case{"Windows", "win32"},
                         Case{"FreeBSD", "other"}, Case{"", "other"}})
        EXPECT_EQ(os_label_for(c.system), c.label) << c.system;
#ifdef __linux__
    EXPECT_EQ(detect_os(), "linux");
#endif
}
