// The launcher's server object and the desktop executable itself.
#include "process.h"
#include "support/app_home.h"
#include "support/env.h"
#include "support/helpers.h"
#include "support/logging.h"
#include "web/server.h"

#include <gtest/gtest.h>
#include <unistd.h>

using namespace launcher;

TEST(DefaultPort, FromTheEnvironment) {
    struct Case {
        std::optional<std::string> value;
        int port;
        bool warns;
    } cases[] = {{std::nullopt, 8000, false}, {"", 8000, false},   {"8123", 8123, false},
                 {" 9000 ", 9000, false},     {"abc", 8000, true}, {"80.5", 8000, true}};
    for (const auto& c : cases) {
        if (c.value)
            support::env_set(PORT_ENV, *c.value);
        else
            support::env_unset(PORT_ENV);
        support::LogCapture logs;
        EXPECT_EQ(detail::default_port(), c.port) << c.value.value_or("<unset>");
        EXPECT_EQ(logs.lines().size(), c.warns ? 1u : 0u);
    }
    support::env_set(PORT_ENV, "abc");
    support::LogCapture logs;
    detail::default_port();
    EXPECT_TRUE(
        logs.contains("WARNING launcher.process: NIMBAL_EMAIL_PORT='abc' is not an integer; "
                      "falling back to 8000"));
    support::env_unset(PORT_ENV);
}

TEST(AppServer, UrlAndIdleBehaviour) {
    support::env_unset(PORT_ENV);
    AppServer defaults;
    EXPECT_EQ(defaults.url(), "http://127.0.0.1:8000");

    AppServer idle("127.0.0.1", testsupport::free_port());
    idle.stop(); // never started: nothing happens
    idle.stop();
    EXPECT_FALSE(idle.is_healthy());
    EXPECT_FALSE(idle.wait_until_ready(std::chrono::duration<double>(0)));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(idle.wait_until_ready(std::chrono::duration<double>(0.6)));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(550));
}

TEST(AppServer, HealthOtherThan200IsNotReady) {
    backend::web::ThreadedHttpServer unhealthy(
        [](backend::web::Request, backend::web::Respond respond) {
            respond(backend::web::Response::detail(503, "starting"), {});
        });
    unhealthy.start();
    AppServer probe("127.0.0.1", unhealthy.port());
    EXPECT_FALSE(probe.is_healthy());
}

TEST(AppServer, StartServesStopEnds) {
    testsupport::TempAppHome home;
    AppServer server("127.0.0.1", testsupport::free_port());
    server.start();
    server.start(); // a second start changes nothing
    EXPECT_TRUE(server.wait_until_ready());
    EXPECT_TRUE(server.is_healthy());
    server.stop();
    EXPECT_FALSE(server.is_healthy());
    server.stop();

    server.start(); // a stopped server can start again
    EXPECT_TRUE(server.wait_until_ready());
    server.stop();
}

TEST(AppServer, BrokenConfigurationFailsStartOnTheCaller) {
    testsupport::TempAppHome home;
    home.set_accounts_yaml("accounts: [\n");
    AppServer server("127.0.0.1", testsupport::free_port());
    EXPECT_THROW(server.start(), std::exception);
    EXPECT_FALSE(server.started());
}

TEST(Executable, ServesThenExitsCleanlyOnSigterm) {
    testsupport::TempAppHome home;
    const int port = testsupport::free_port();
    auto product = testsupport::launch_product({}, port);
    AppServer probe("127.0.0.1", port);
    EXPECT_TRUE(probe.wait_until_ready());
    EXPECT_EQ(product.stop(), 0);
}
