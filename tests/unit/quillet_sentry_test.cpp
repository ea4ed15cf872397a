// Crash reports: DSN parsing, the pinned privacy options, and envelopes sent to a fake
// crash-report project on loopback.
#include "quillet_telemetry/quillet_telemetry.h"

#include "quillet_telemetry/sentry.h"

#include "fakes/fake_sentry.h"
#include "support/app_home.h"
#include "support/helpers.h"

#include <gtest/gtest.h>

using namespace quillet_telemetry;
using namespace std::chrono_literals;

namespace {

class CrashReports : public ::testing::Test {
  protected:
    void SetUp() override {
        shutdown_sentry();
        dir_ = testsupport::make_temp_dir("quillet-sentry");
    }
    void TearDown() override {
        shutdown_sentry();
        std::filesystem::remove_all(dir_);
    }

    TelemetryOptions options(bool crashes_opt_in, std::optional<std::string> dsn) const {
        TelemetryOptions o;
        o.install_id = "install-1";
        o.app_name = "demo";
        o.app_version = "1.2.3";
        o.local_sink_path = dir_ / "metrics.db";
        o.sentry_dsn = std::move(dsn);
        o.crashes_opt_in = crashes_opt_in;
        return o;
    }

    std::filesystem::path dir_;
    testsupport::FakeSentry sentry_;
};

std::exception_ptr failure(const std::string& what) {
    return std::make_exception_ptr(std::runtime_error(what));
}

} // namespace

TEST(Dsn, ParsesTheDocumentedShapes) {
    struct Case {
        const char* text;
        const char* envelope_url;
        const char* key;
        const char* secret;
    };
    const Case cases[] = {
        {"https://abc123@o1.ingest.example.io/42", "https://o1.ingest.example.io/api/42/envelope/",
         "abc123", ""},
        {"http://key:sec@127.0.0.1:9000/prefix/sub/7",
         "http://127.0.0.1:9000/prefix/sub/api/7/envelope/", "key", "sec"},
    };
    for (const auto& c : cases) {
        const Dsn dsn = parse_dsn(c.text);
        EXPECT_EQ(dsn.envelope_url(), c.envelope_url);
        EXPECT_EQ(dsn.public_key, c.key);
        EXPECT_EQ(dsn.secret_key, c.secret);
    }
    EXPECT_EQ(parse_dsn("http://key:sec@h/1").public_text(), "http://key@h/1");
    EXPECT_EQ(parse_dsn("https://k@h/1").auth_header(),
              "Sentry sentry_version=7, sentry_client=quillet-telemetry/0.1.0, sentry_key=k");
    for (const char* bad : {"", "not-a-dsn", "ftp://k@h/1", "https://h/1", "https://k@h",
                            "https://k@h/", "https://@h/1", "https://k@/1"})
        EXPECT_THROW(parse_dsn(bad), std::invalid_argument) << bad;
}

TEST_F(CrashReports, PinnedPrivacyOptionsCannotBeOverridden) {
    for (const char* pinned :
         {"before_send", "send_default_pii", "before_breadcrumb", "include_local_variables"}) {
        try {
            init_sentry(
                {.dsn = sentry_.dsn(), .release = "demo@1", .further_options = {{pinned, true}}});
            ADD_FAILURE() << pinned << " accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("'") + pinned +
                          "' cannot be overridden \xE2\x80\x94 the framework pins it for privacy. "
                          "If you need to change it, fork the framework.");
        }
        EXPECT_FALSE(sentry_initialized()) << pinned;
    }
    EXPECT_THROW(init_sentry({.dsn = sentry_.dsn(), .further_options = {{"shutdown_timeout", 1}}}),
                 std::invalid_argument);
    EXPECT_FALSE(sentry_initialized());
}

TEST_F(CrashReports, InitialisesWithThePrivacyOptionsPinned) {
    init_sentry(
        {.dsn = sentry_.dsn(), .release = "demo@1.2.3", .further_options = {{"dist", "x"}}});
    const Json o = sentry_options();
    EXPECT_EQ(o["release"], "demo@1.2.3");
    EXPECT_EQ(o["environment"], "production");
    EXPECT_EQ(o["traces_sample_rate"], 0.0);
    EXPECT_EQ(o["send_default_pii"], false);
    EXPECT_EQ(o["include_local_variables"], false);
    EXPECT_EQ(o["before_send"], "scrub_event");
    EXPECT_EQ(o["before_breadcrumb"], "scrub_breadcrumb");
    EXPECT_EQ(o["dist"], "x");
}

TEST_F(CrashReports, OptedInClientSendsOneScrubbedEnvelopePerError) {
    Telemetry t(options(true, sentry_.dsn()));
    sentry_add_breadcrumb(
        {{"category", "http"}, {"data", {{"url", "/api/x"}, {"email", "a@b.c"}}}});
    try {
        try {
            throw std::logic_error("inner cause");
        } catch (...) {
            std::throw_with_nested(std::runtime_error("handler failed"));
        }
    } catch (...) {
        t.capture_exception(std::current_exception());
    }
    ASSERT_TRUE(sentry_.wait_for_envelopes(1, 5s));
    const auto env = sentry_.envelopes()[0];
    EXPECT_EQ(env.content_type, "application/x-sentry-envelope");
    EXPECT_NE(env.auth_header.find("sentry_client=quillet-telemetry/0.1.0"), std::string::npos);
    EXPECT_EQ(env.header["dsn"], sentry_.dsn());
    EXPECT_EQ(env.header["event_id"], env.event["event_id"]);
    EXPECT_EQ(env.event["event_id"].get<std::string>().size(), 32u);
    EXPECT_EQ(env.event["release"], "demo@1.2.3");
    EXPECT_EQ(env.event["environment"], "production");
    EXPECT_EQ(env.event["level"], "error");

    const Json& values = env.event["exception"]["values"];
    ASSERT_EQ(values.size(), 2u); // the cause first, the outermost last
    EXPECT_EQ(values[0]["type"], "std::logic_error");
    EXPECT_EQ(values[0]["value"], "inner cause");
    EXPECT_EQ(values[1]["value"], "handler failed");
    EXPECT_EQ(values[1]["mechanism"]["handled"], false);

    const Json& crumbs = env.event["breadcrumbs"]["values"];
    ASSERT_EQ(crumbs.size(), 1u);
    EXPECT_EQ(crumbs[0]["data"], Json({{"url", "/api/x"}}));
    EXPECT_EQ(sentry_.refused_count(), 0u);
}

TEST_F(CrashReports, NothingIsSentWithoutOptInAndDsn) {
    struct Case {
        const char* name;
        bool opt_in;
        bool with_dsn;
    };
    const std::terminate_handler before = std::get_terminate();
    for (const Case c : {Case{"opted out", false, true}, Case{"no dsn", true, false}}) {
        auto o = options(c.opt_in, c.with_dsn ? std::optional(sentry_.dsn()) : std::nullopt);
        Telemetry t(o);
        EXPECT_FALSE(sentry_initialized()) << c.name;
        t.capture_exception(failure("boom"));
        t.install_excepthook();
        EXPECT_EQ(std::get_terminate(), before) << c.name;
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(sentry_.envelopes().empty());
}

TEST_F(CrashReports, DeliveryFailuresAndBadDsnsNeverReachTheCaller) {
    const testsupport::ClosedPort closed;
    const std::string dead_dsn = "http://key@127.0.0.1:" + std::to_string(closed.port()) + "/7";
    Telemetry unreachable(options(true, dead_dsn));
    EXPECT_NO_THROW(unreachable.capture_exception(failure("boom")));

    auto bad = options(true, std::string("not a dsn"));
    bad.local_sink_path = dir_ / "bad.db";
    shutdown_sentry();
    std::unique_ptr<Telemetry> t;
    EXPECT_NO_THROW(t = std::make_unique<Telemetry>(bad));
    EXPECT_FALSE(sentry_initialized());
    EXPECT_NO_THROW(t->capture_exception(failure("boom")));
}

TEST_F(CrashReports, UncaughtExceptionIsReportedBeforeTheProcessEnds) {
    // A forked child shares the fake's listening socket, so its report reaches this process.
    GTEST_FLAG_SET(death_test_style, "fast");
    const std::string dsn = sentry_.dsn();
    const std::string dir = dir_.string();
    EXPECT_DEATH(
        {
            TelemetryOptions o;
            o.install_id = "install-1";
            o.app_name = "demo";
            o.app_version = "1.2.3";
            o.local_sink_path = std::filesystem::path(dir) / "child.db";
            o.sentry_dsn = dsn;
            o.crashes_opt_in = true;
            Telemetry t(o);
            t.install_excepthook();
            std::thread([] { throw std::runtime_error("uncaught in a worker"); }).join();
        },
        "");
    ASSERT_TRUE(sentry_.wait_for_envelopes(1, 5s));
    EXPECT_EQ(sentry_.envelopes()[0].event["exception"]["values"][0]["value"],
              "uncaught in a worker");
}
