// The request pipeline of the web App: error mapping, the unhandled-error hook, background
// tasks after the response, and the start-up and shutdown steps.
#include "errors.h"
#include "support/app_home.h"
#include "support/helpers.h"
#include "support/http_client.h"
#include "web/app.h"
#include "web/main.h"
#include "web/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include <unistd.h>

using namespace backend;
using namespace support;
using namespace backend::web;

namespace {

// Puts an App behind a real HTTP server, so a test goes through the socket, the parser and the
// pipeline instead of calling handle() directly. The server callback keeps a reference to the App,
// so the App must outlive this object; the tests declare it first for that reason. The constructor
// starts the server, and the request helpers read its address afterwards.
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
    // The request exactly as given (a browser's headers, no Content-Type at all, …).
    std::string raw(const std::string& method, const std::string& path,
                    const std::vector<std::string>& headers, const std::string& body = "{}") {
        // "Connection: close" asks the server to end the connection after this one answer, since
        // each call sends a single request.
        std::string text = method + " " + path +
                           " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                           "\r\nConnection: close\r\n";
        for (const auto& h : headers)
            text += h + "\r\n";
        // The length is computed from the body, so the default "{}" announces 2 bytes, and even a
        // GET sent this way carries them. The blank line ends the headers.
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        return testsupport::raw_http(server.port(), text);
    }
    ThreadedHttpServer server;
};

} // namespace

TEST(WebApp, TypedErrorsMapToStatuses) {
    // Declared before the App and the server, so it is destroyed after both of them.
    testsupport::TempAppHome home;
    App app("t", "0");
    // A lambda that only throws would be deduced to return void, so the handlers that throw spell
    // out Response.
    app.route("GET", "/v",
              [](Request&, RequestContext&) -> Response { throw ValidationError("bad input"); });
    app.route("GET", "/k", [](Request&, RequestContext&) -> Response {
        throw KeyLookupError("Unknown account: z");
    });
    // HttpError brings its own status, while the two types above are mapped to a fixed one: 400
    // for ValidationError and 404 for KeyLookupError.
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
    // The path parameter reaches the handler percent-decoded: "a%20b" arrives as "a b".
    EXPECT_EQ(s.call("GET", "/items/a%20b/x").body, R"({"id":"a b"})");
    // An empty segment does not match {id}, so the route is not found and the handler never sees
    // an empty id.
    EXPECT_EQ(s.call("GET", "/items//x").status, 404);
}

// A page on another site can make the browser send a request here with no preflight: a form,
// or a fetch whose body (a Blob, an ArrayBuffer) names no type. Such a request either lacks
// the JSON media type or names its site in Origin / Sec-Fetch-Site.
TEST(WebApp, StateChangingRequestsNeedTheirMediaTypeAndThisSite) {
    testsupport::TempAppHome home;
    App app("t", "0");
    // The port given here is 8000, which need not be the one the server listens on. The case that
    // sends the server's own origin therefore checks acceptance apart from this list.
    app.set_allowed_origins(allowed_origins_for("", 8000));
    const auto ok = [](Request&, RequestContext&) {
        return Response::json(nlohmann::ordered_json{{"ok", true}});
    };
    app.route("POST", "/json", ok, {.body = BodyKind::Json});
    app.route("DELETE", "/json", ok, {.body = BodyKind::Json});
    // Without options the route takes a request with no media type or with the JSON one, but a
    // form type is still refused with 415.
    app.route("POST", "/plain", ok);
    app.route("POST", "/upload", ok, {.body = BodyKind::Multipart});
    app.route("GET", "/read", ok);
    Served s(app);
    const std::string json = "Content-Type: application/json";
    const std::string multipart = "Content-Type: multipart/form-data; boundary=x";
    // Matches the Host header that raw() sends, including the port. The case with port 1 shows
    // that a loopback address alone is not enough.
    const std::string self = "Origin: http://127.0.0.1:" + std::to_string(s.server.port());
    struct Case {
        const char* method;
        const char* path;
        // Complete header lines without the line end, which raw() appends.
        std::vector<std::string> headers;
        int status;
    } cases[] = {
        // The media type the route declares, also when the request names none.
        {"POST", "/json", {json}, 200},
        {"POST", "/json", {"Content-Type: Application/JSON; charset=utf-8"}, 200},
        {"POST", "/json", {}, 415},
        {"DELETE", "/json", {}, 415},
        {"POST", "/json", {"Content-Type: text/plain"}, 415},
        {"POST", "/plain", {}, 200},
        {"POST", "/plain", {json}, 200},
        {"POST", "/plain", {"Content-Type: application/x-www-form-urlencoded"}, 415},
        {"POST", "/upload", {multipart}, 200},
        {"POST", "/upload", {}, 415},
        // Who sends it: this page on whatever port, a loopback origin, a client without Origin.
        {"POST", "/json", {json, self, "Sec-Fetch-Site: same-origin"}, 200},
        {"POST", "/json", {json, "Origin: http://localhost:8000"}, 200},
        {"POST", "/json", {json, "Origin: https://evil.example"}, 403},
        {"POST", "/json", {json, "Origin: null"}, 403},
        {"POST", "/json", {json, "Origin: http://127.0.0.1:1"}, 403},
        {"POST", "/json", {json, "Sec-Fetch-Site: cross-site"}, 403},
        {"POST", "/plain", {"Origin: https://evil.example"}, 403},
        {"DELETE", "/json", {json, "Origin: https://evil.example"}, 403},
        {"POST", "/upload", {multipart, "Origin: https://evil.example"}, 403},
        {"POST", "/upload", {multipart, "Sec-Fetch-Site: cross-site"}, 403},
        // Reading stays open; the cross-origin policy decides who may see the answer.
        {"GET", "/read", {"Origin: https://evil.example", "Sec-Fetch-Site: cross-site"}, 200},
    };
    for (const auto& c : cases) {
        // Names the failing row in the test output, for example "POST /json | Origin: null".
        std::string where = std::string(c.method) + " " + c.path;
        for (const auto& h : c.headers)
            where += " | " + h;
        const std::string response = s.raw(c.method, c.path, c.headers);
        EXPECT_EQ(testsupport::raw_status(response), c.status) << where;
        // Refusals must use the same JSON error shape as the handlers' errors. The search covers
        // the whole raw response, status line and headers included.
        if (c.status >= 400) {
            EXPECT_NE(response.find("{\"detail\":"), std::string::npos) << where;
        }
    }
}

TEST(WebApp, PagesCarryTheirSecurityPolicy) {
    testsupport::TempAppHome home;
    App app("t", "0");
    // The policy headers are expected on HTML; the JSON route beside it shows that other answers
    // go out without the content security policy.
    app.route("GET", "/page", [](Request&, RequestContext&) { return Response::html("<p>"); });
    app.route("GET", "/data", [](Request&, RequestContext&) {
        return Response::json(nlohmann::ordered_json::object());
    });
    Served s(app);
    const auto page = s.call("GET", "/page");
    EXPECT_EQ(page.header("content-security-policy"),
              "default-src 'self'; frame-ancestors 'none'; object-src 'none'; base-uri 'none'; "
              "form-action 'self'");
    EXPECT_EQ(page.header("x-frame-options"), "DENY");
    EXPECT_FALSE(s.call("GET", "/data").header("content-security-policy").has_value());
}

TEST(WebApp, UnhandledErrorsReachTheHookThenAnswer500) {
    testsupport::TempAppHome home;
    App app("t", "0");
    // Written by the hook while the server handles the request and read here after call() returns.
    // This relies on the hook running before the answer is sent.
    std::string seen;
    app.set_exception_hook([&seen](const Request& r, std::exception_ptr e) {
        try {
            // An exception_ptr cannot be inspected directly; rethrowing it is how the hook gets at
            // the message.
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            seen = r.path + ":" + ex.what();
        }
    });
    // std::logic_error is not one of the types with a status of its own, so it takes the path for
    // unhandled errors.
    app.route("GET", "/boom",
              [](Request&, RequestContext&) -> Response { throw std::logic_error("kaput"); });
    Served s(app);
    auto r = s.call("GET", "/boom");
    EXPECT_EQ(r.status, 500);
    // The body stays generic: "kaput" reaches the hook but not the client.
    EXPECT_EQ(r.body, R"({"detail":"Internal Server Error"})");
    EXPECT_EQ(seen, "/boom:kaput");
}

TEST(WebApp, BackgroundTasksRunAfterTheResponseInOrder) {
    testsupport::TempAppHome home;
    App app("t", "0");
    std::mutex m;
    std::condition_variable cv;
    std::vector<int> order;
    // Set by the test thread and read by the tasks, hence atomic.
    std::atomic<bool> responded{false};
    // Each task copies i, because the loop variable is gone by the time the task runs. Everything
    // else is captured by reference, so the test has to wait for all three tasks before its locals
    // go away.
    app.route("POST", "/queue", [&](Request&, RequestContext& ctx) {
        for (int i = 1; i <= 3; ++i)
            ctx.add_background_task([&, i] {
                // The response is on its way before the first task runs.
                if (i == 1) std::this_thread::sleep_for(std::chrono::milliseconds(50));
                std::lock_guard lock(m);
                // The sign records the timing: a task that runs before the client has its answer
                // stores a negative number. If all tasks ran before the response, the list would
                // be -1, -2, -3 and the comparison below would fail.
                order.push_back(responded ? i : -i);
                cv.notify_all();
            });
        return Response::json(nlohmann::ordered_json{{"queued", 3}});
    });
    Served s(app);
    EXPECT_EQ(s.call("POST", "/queue").status, 200);
    // Must follow call() directly: the first task sleeps 50 ms to leave time for this line.
    responded = true;
    std::unique_lock lock(m);
    // The predicate is checked before waiting, so tasks that finished earlier are not missed. The
    // wait releases the mutex, which the tasks need to append their numbers.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

namespace {

// Releases a blocked handler however the test ends, so that no worker waits forever.
struct Gate {
    std::promise<void> promise;
    // Initialised from the promise, so it must stay declared after it. A shared_future can be
    // copied into a handler, and each copy becomes ready when the promise is set.
    std::shared_future<void> opened = promise.get_future().share();
    bool done = false;
    void open() {
        // Setting a promise twice throws std::future_error. The flag makes a second open()
        // harmless, which matters because the destructor calls it again after a test has opened
        // the gate. It is a plain bool, so open() belongs to one thread.
        if (!done) promise.set_value();
        done = true;
    }
    ~Gate() { open(); }
};

} // namespace

TEST(WebApp, BlockingHandlersDoNotHoldUpTheLoop) {
    testsupport::TempAppHome home;
    Gate gate;
    std::promise<void> entered;
    App app("t", "0");
    app.route("GET", "/slow", [&entered, opened = gate.opened](Request&, RequestContext&) {
        // A promise can be set only once, so the test may request this route only once.
        entered.set_value();
        opened.wait();
        return Response::json(nlohmann::ordered_json{{"slow", true}});
    });
    app.route(
        "GET", "/fast",
        [](Request&, RequestContext&) { return Response::json(nlohmann::ordered_json{}); },
        RouteOptions{.blocking = false});
    Served s(app);
    auto slow = std::async(std::launch::async, [&] { return s.call("GET", "/slow"); });
    // Waits until the slow handler is really running. Without this, /fast could be answered first
    // and the test would prove nothing.
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The short timeout turns a held-up loop into a failure after 2 seconds instead of a wait for
    // the gate.
    const auto fast = support::http::perform(
        {.url = s.server.base_url() + "/fast", .timeout = std::chrono::seconds(2)});
    EXPECT_EQ(fast.status, 200) << "answered while /slow still waits";
    // Must come before slow.get(), which would otherwise wait for a handler that is itself waiting
    // for the gate.
    gate.open();
    EXPECT_EQ(slow.get().status, 200);
}

TEST(WebApp, AFullWorkerQueueAnswers503) {
    testsupport::TempAppHome home;
    Gate gate;
    std::promise<void> entered;
    // One thread and one queue place make the limit exact: /block occupies the thread, the first
    // /next takes the place, and the second /next finds no room.
    App app("t", "0", WorkerLimits{.threads = 1, .max_queued = 1});
    app.route("GET", "/block", [&entered, opened = gate.opened](Request&, RequestContext&) {
        entered.set_value();
        opened.wait();
        return Response::json(nlohmann::ordered_json{});
    });
    app.route("GET", "/next",
              [](Request&, RequestContext&) { return Response::json(nlohmann::ordered_json{}); });
    Served s(app);
    auto blocked = std::async(std::launch::async, [&] { return s.call("GET", "/block"); });
    // The worker must already be inside /block; otherwise that request could itself be the one
    // counted as queued below.
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto queued = std::async(std::launch::async, [&] { return s.call("GET", "/next"); });
    // The request is sent from another thread, so the test polls until it shows up in the queue,
    // for at most 1000 rounds of 2 ms, about 2 seconds.
    for (int i = 0; i < 1000 && app.workers().queued() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(app.workers().queued(), 1u);
    // Sent from the test thread while the gate is still closed, so the answer has to come without
    // a free worker.
    const auto refused = s.call("GET", "/next");
    EXPECT_EQ(refused.status, 503);
    EXPECT_NE(refused.body.find("\"detail\""), std::string::npos);
    // Frees the only worker, which finishes /block and then takes the queued /next. Both must
    // still succeed: refusing one request does not drop those already accepted.
    gate.open();
    EXPECT_EQ(blocked.get().status, 200);
    EXPECT_EQ(queued.get().status, 200);
}

TEST(WebApp, BodiesAreLimitedByWhatTheRouteTakes) {
    testsupport::TempAppHome home;
    App app("t", "0");
    const auto ok = [](Request& r, RequestContext&) {
        return Response::json(nlohmann::ordered_json{{"bytes", r.body.size()}});
    };
    app.route("POST", "/json", ok, {.body = BodyKind::Json});
    app.route("POST", "/upload", ok, {.body = BodyKind::Multipart});
    Served s(app);
    const auto post = [&](const std::string& path, const std::string& type, size_t size) {
        // A run of 'x' is neither JSON nor a multipart form, yet it is answered 200, so the
        // declared kind governs the media type and the size here, not the parsing of the body.
        return support::http::perform({.method = "POST",
                                       .url = s.server.base_url() + path,
                                       .headers = {{"Content-Type", type}},
                                       .body = std::string(size, 'x')});
    };
    // The limit is inclusive: exactly MAX_BODY_BYTES passes and one byte more gives 413.
    EXPECT_EQ(post("/json", "application/json", MAX_BODY_BYTES).status, 200);
    EXPECT_EQ(post("/json", "application/json", MAX_BODY_BYTES + 1).status, 413);
    // Multipart routes have a higher limit of their own, so four times the JSON limit still
    // passes.
    EXPECT_EQ(post("/upload", "multipart/form-data; boundary=x", 4 * MAX_BODY_BYTES).status, 200);
}

TEST(WebApp, ABodyLargerThanEveryRouteTakesIsRefusedBeforeItIsRead) {
    testsupport::TempAppHome home;
    App app("t", "0");
    app.route(
        "POST", "/json", [](Request&, RequestContext&) { return Response::json({}); },
        RouteOptions{.body = BodyKind::Json});
    // The value follows from the registered routes, so it has to be read after they are added.
    // With a single JSON route it equals the JSON limit.
    EXPECT_EQ(app.largest_body_limit(), MAX_BODY_BYTES);
    HttpLimits limits;
    limits.max_body_bytes = app.largest_body_limit();
    // Built by hand because Served passes no limits. Port 0 lets the system pick a free port,
    // which port() reports after start().
    ThreadedHttpServer server(
        [&app](Request req, Respond respond) { app.handle(std::move(req), std::move(respond)); },
        "127.0.0.1", 0, limits);
    server.start();
    // 32 MiB announced, nothing sent: the server must end the request at once instead of
    // waiting to buffer it.
    const auto started = std::chrono::steady_clock::now();
    // 33554432 is 32 * 1024 * 1024. The announced length alone must be enough for the refusal, as
    // the rest of the body never follows.
    const std::string answer = testsupport::raw_http(
        server.port(),
        "POST /json HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: 33554432\r\n\r\n{",
        std::chrono::seconds(20));
    // The bound equals the timeout given to raw_http, so an exchange that runs into the timeout
    // fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20))
        << "the server waited for the body";
    EXPECT_EQ(testsupport::raw_status(answer), 413);

    // This App is never served; it only shows that a multipart route raises the limit the server
    // would be given.
    App uploads("t", "0");
    uploads.route(
        "POST", "/upload", [](Request&, RequestContext&) { return Response::json({}); },
        RouteOptions{.body = BodyKind::Multipart});
    EXPECT_EQ(uploads.largest_body_limit(), MAX_UPLOAD_BODY_BYTES);
}

TEST(WebApp, RequestLinesAndHeadersAreLimited) {
    testsupport::TempAppHome home;
    App app("t", "0");
    app.route("GET", "/health", [](Request&, RequestContext&) {
        return Response::json(nlohmann::ordered_json{{"status", "ok"}});
    });
    ThreadedHttpServer server(
        [&app](Request req, Respond respond) { app.handle(std::move(req), std::move(respond)); },
        "127.0.0.1", 0);
    server.start();
    const int port = server.port();
    // Any extra headers must end with their own line break, because the last "\r\n" added here is
    // the blank line that closes the header block.
    const auto get = [port](const std::string& target, const std::string& extra = "") {
        return testsupport::raw_status(testsupport::raw_http(
            port,
            "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra +
                "\r\n",
            std::chrono::seconds(5)));
    };
    // 200 headers of at most 16 bytes come to about 3 KB, far below the 64 KiB used for the size
    // checks, so this request tests the count and not the size.
    std::string many_headers;
    for (int i = 0; i < 200; ++i)
        many_headers += "X-Field-" + std::to_string(i) + ": x\r\n";
    // The control case: the same request without excess succeeds, so the failures below come from
    // the size or the count.
    EXPECT_EQ(get("/health"), 200);
    // Only the absence of a 200 is required; which status the server chooses, or whether it gives
    // one, is left open.
    EXPECT_NE(get("/health?q=" + std::string(64 * 1024, 'a')), 200) << "URL size";
    EXPECT_NE(get("/health", "X-Big: " + std::string(64 * 1024, 'a') + "\r\n"), 200)
        << "header size";
    EXPECT_NE(get("/health", many_headers), 200) << "header count";
}

// Start-up runs its steps in order and stops at the first failure; shutdown runs every step.
TEST(WebApp, StartupStepsInOrderAndShutdownSurvivesFailures) {
    testsupport::TempAppHome home;
    auto app = create_app();
    // Only the names and their order are compared; the steps of the real App are not run here.
    EXPECT_EQ(app->startup_step_names(),
              (std::vector<std::string>{"pending_update", "windows_sweep", "init_db", "scheduler",
                                        "briefing_catchup", "telemetry", "tunnel"}));
    App plain("t", "0");
    std::vector<std::string> ran;
    // The captured name points to a string literal, so it stays valid when the step runs later.
    for (const char* name : {"first", "second", "third"})
        plain.add_startup_step(name, [&ran, name] {
            ran.push_back(name);
            // The step records itself before it throws, so "third" is in the list while "never" is
            // not. Converting to std::string compares the text instead of the pointers.
            if (std::string(name) == "third") throw std::runtime_error("cannot start");
        });
    plain.add_startup_step("never", [&ran] { ran.push_back("never"); });
    // run_startup lets the step's exception through to its caller.
    EXPECT_THROW(plain.run_startup(), std::runtime_error);
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "third"}));

    // Empties the list so that the check below sees the shutdown steps alone.
    ran.clear();
    plain.add_shutdown_step("a", [&] {
        ran.push_back("a");
        throw std::runtime_error("x");
    });
    plain.add_shutdown_step("b", [&] { ran.push_back("b"); });
    // The exception from "a" must not leave run_shutdown, and "b" must still run. Steps run in the
    // order they were added, not in reverse.
    plain.run_shutdown();
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
}

TEST(WebApp, AllowedOrigins) {
    // An address that is already one of the two loopback origins is not listed a second time.
    EXPECT_EQ(allowed_origins_for("http://127.0.0.1:8000", 8000),
              (std::vector<std::string>{"http://localhost:8000", "http://127.0.0.1:8000"}));
    // The port argument appears in both loopback origins.
    EXPECT_EQ(allowed_origins_for("", 8123),
              (std::vector<std::string>{"http://localhost:8123", "http://127.0.0.1:8123"}));
    // A foreign address is placed after the loopback origins, so back() finds it.
    EXPECT_EQ(allowed_origins_for("https://box.example", 8000).back(), "https://box.example");
}
