// The launcher's server object and the desktop executable itself.
#include "process.h"
#include "support/app_home.h"
#include "support/env.h"
#include "support/helpers.h"
#include "support/logging.h"
#include "web/app.h"
#include "web/server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <thread>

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

    const testsupport::ClosedPort nobody; // nothing can answer there
    AppServer idle("127.0.0.1", nobody.port());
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

TEST(AppServer, PortsOutsideTheRangeFailStartWithAClearMessage) {
    testsupport::TempAppHome home;
    for (int port : {0, -1, 65536, 80000}) {
        AppServer server("127.0.0.1", port);
        const std::string message = testsupport::message_of([&] { server.start(); });
        EXPECT_NE(message.find("Port " + std::to_string(port) + " is out of range"),
                  std::string::npos)
            << message;
        EXPECT_NE(message.find("NIMBAL_EMAIL_PORT"), std::string::npos) << message;
        EXPECT_FALSE(server.started());
    }
}

// Quitting must not wait for a handler that blocks (a manual briefing), nor run the requests
// still queued behind it once the server has stopped.
TEST(AppServer, StopLeavesABlockedHandlerBehindAndDropsQueuedOnes) {
    testsupport::TempAppHome home;
    namespace web = backend::web;
    std::promise<void> release, entered;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> queued_ran{0};
    web::App* app = nullptr;
    const int port = testsupport::free_port();
    AppServer server("127.0.0.1", port, [&] {
        auto made = std::make_unique<web::App>("t", "0", web::WorkerLimits{.threads = 1});
        made->route("GET", "/health",
                    [](web::Request&, web::RequestContext&) { return web::Response::json({}); },
                    {.blocking = false});
        made->route("GET", "/block", [&entered, released](web::Request&, web::RequestContext&) {
            entered.set_value();
            released.wait();
            return web::Response::json({});
        });
        made->route("GET", "/later", [&queued_ran](web::Request&, web::RequestContext&) {
            ++queued_ran;
            return web::Response::json({});
        });
        app = made.get();
        return made;
    });
    server.start();
    ASSERT_TRUE(server.wait_until_ready());
    const auto request = [port](const std::string& path) {
        return std::async(std::launch::async, [port, path] {
            return testsupport::raw_http(port,
                                         "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                                         std::chrono::seconds(3));
        });
    };
    auto blocked = request("/block");
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto later = request("/later");
    for (int i = 0; i < 1000 && app->workers().queued() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(app->workers().queued(), 1u);

    const auto t0 = std::chrono::steady_clock::now();
    server.stop(std::chrono::milliseconds(200));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_TRUE(server.left_work_behind());
    EXPECT_FALSE(server.is_healthy());
    release.set_value();
    blocked.get();
    later.get();
    EXPECT_EQ(queued_ran.load(), 0) << "a queued request ran after the server stopped";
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

// A second launch finds the running copy, shows its dashboard and leaves; a port that another
// program holds ends the launch with an error instead of a process that serves nothing.
TEST(Executable, ASecondLaunchLeavesThePortToTheFirst) {
    testsupport::TempAppHome home;
    const int port = testsupport::free_port();
    auto first = testsupport::launch_product({}, port);
    AppServer probe("127.0.0.1", port);
    ASSERT_TRUE(probe.wait_until_ready());
    auto second = testsupport::launch_product({}, port);
    EXPECT_EQ(second.wait_exit(std::chrono::seconds(30)), 0);
    EXPECT_TRUE(probe.is_healthy()) << "the first copy still serves";
    EXPECT_EQ(first.stop(), 0);

    // Another program on the port.
    backend::web::ThreadedHttpServer other(
        [](backend::web::Request, backend::web::Respond respond) {
            respond(backend::web::Response::json({{"status", "ok"}}), {});
        },
        "127.0.0.1", static_cast<uint16_t>(port));
    other.start();
    auto blocked = testsupport::launch_product({}, port);
    const auto status = blocked.wait_exit(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value()) << "still running on a port it cannot serve";
    EXPECT_NE(*status, 0);
}
