// The request pipeline of the web App: error mapping, the unhandled-error hook, background
// tasks after the response, and the start-up and shutdown steps.
#include "errors.h"
#include "support/app_home.h"
#include "support/http_client.h"
#include "web/app.h"
#include "web/main.h"
#include "web/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>

using namespace backend;
using namespace support;
using namespace backend::web;

namespace {

struct Served {
    explicit Served(App& app)
        : server([&app](Request req, Respond respond) {
              app.handle(std::move(req), std::move(respond));
          }) {
        server.start();
    }
    support::http::Response call(const std::string& method, const std::string& path) {
        return support::http::perform({.method = method, .url = server.base_url() + path});
    }
    ThreadedHttpServer server;
};

} // namespace

TEST(WebApp, TypedErrorsMapToStatuses) {
    testsupport::TempAppHome home;
    App app("t", "0");
    app.route("GET", "/v",
              [](Request&, RequestContext&) -> Response { throw ValidationError("bad input"); });
    app.route("GET", "/k", [](Request&, RequestContext&) -> Response {
        throw KeyLookupError("Unknown account: z");
    });
    app.route("GET", "/h",
              [](Request&, RequestContext&) -> Response { throw HttpError(409, "busy"); });
    app.route("GET", "/items/{id}/x", [](Request& r, RequestContext&) {
        return Response::json(nlohmann::ordered_json{{"id", r.path_params["id"]}});
    });
    Served s(app);
    EXPECT_EQ(s.call("GET", "/v").status, 400);
    EXPECT_EQ(s.call("GET", "/v").body, R"({"detail":"bad input"})");
    EXPECT_EQ(s.call("GET", "/k").status, 404);
    EXPECT_EQ(s.call("GET", "/h").status, 409);
    EXPECT_EQ(s.call("GET", "/items/a%20b/x").body, R"({"id":"a b"})");
    EXPECT_EQ(s.call("GET", "/items//x").status, 404);
}

TEST(WebApp, UnhandledErrorsReachTheHookThenAnswer500) {
    testsupport::TempAppHome home;
    App app("t", "0");
    std::string seen;
    app.set_exception_hook([&seen](const Request& r, std::exception_ptr e) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            seen = r.path + ":" + ex.what();
        }
    });
    app.route("GET", "/boom",
              [](Request&, RequestContext&) -> Response { throw std::logic_error("kaput"); });
    Served s(app);
    auto r = s.call("GET", "/boom");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"detail":"Internal Server Error"})");
    EXPECT_EQ(seen, "/boom:kaput");
}

TEST(WebApp, BackgroundTasksRunAfterTheResponseInOrder) {
    testsupport::TempAppHome home;
    App app("t", "0");
    std::mutex m;
    std::condition_variable cv;
    std::vector<int> order;
    std::atomic<bool> responded{false};
    app.route("POST", "/queue", [&](Request&, RequestContext& ctx) {
        for (int i = 1; i <= 3; ++i)
            ctx.add_background_task([&, i] {
                // The response is on its way before the first task runs.
                if (i == 1) std::this_thread::sleep_for(std::chrono::milliseconds(50));
                std::lock_guard lock(m);
                order.push_back(responded ? i : -i);
                cv.notify_all();
            });
        return Response::json(nlohmann::ordered_json{{"queued", 3}});
    });
    Served s(app);
    EXPECT_EQ(s.call("POST", "/queue").status, 200);
    responded = true;
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(WebApp, BlockingHandlersDoNotHoldUpTheLoop) {
    testsupport::TempAppHome home;
    App app("t", "0");
    std::promise<void> release;
    auto released = release.get_future().share();
    app.route("GET", "/slow", [released](Request&, RequestContext&) {
        released.wait_for(std::chrono::seconds(5));
        return Response::json(nlohmann::ordered_json{{"slow", true}});
    });
    app.route(
        "GET", "/fast",
        [](Request&, RequestContext&) { return Response::json(nlohmann::ordered_json{}); },
        RouteOptions{.blocking = false});
    Served s(app);
    auto slow = std::async(std::launch::async, [&] { return s.call("GET", "/slow"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(s.call("GET", "/fast").status, 200) << "answered while /slow still waits";
    release.set_value();
    EXPECT_EQ(slow.get().status, 200);
}

TEST(WebApp, StartupStepsInOrderAndShutdownSurvivesFailures) {
    testsupport::TempAppHome home;
    auto app = create_app();
    EXPECT_EQ(app->startup_step_names(),
              (std::vector<std::string>{"pending_update", "windows_sweep", "init_db", "scheduler",
                                        "briefing_catchup", "telemetry", "tunnel"}));
    App plain("t", "0");
    std::vector<std::string> ran;
    plain.add_shutdown_step("a", [&] {
        ran.push_back("a");
        throw std::runtime_error("x");
    });
    plain.add_shutdown_step("b", [&] { ran.push_back("b"); });
    plain.run_shutdown();
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
}

TEST(WebApp, AllowedOrigins) {
    EXPECT_EQ(allowed_origins_for("http://127.0.0.1:8000"),
              (std::vector<std::string>{"http://localhost:8000", "http://127.0.0.1:8000"}));
    EXPECT_EQ(allowed_origins_for("https://box.example").back(), "https://box.example");
    EXPECT_EQ(allowed_origins_for("").size(), 2u);
}
