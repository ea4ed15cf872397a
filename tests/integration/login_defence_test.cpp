// Sign-in against a guesser over real HTTP: wrong PINs from many loopback addresses, and
// through a stand-in for the tunnel daemon that really carries the requests (a child process
// the app starts as its daemon) against the same requests sent by the test itself; the
// failure budget on a clock the test moves, what the login page reads about it, and sessions
// that end at logout and at a PIN change.
#include "auth.h"
#include "login_guard.h"
#include "runtime_settings.h"
#include "support/app_home.h"
#include "support/env.h"
#include "support/helpers.h"
#include "support/manual_clock.h"
#include "support/running_app.h"
#include "tunnel.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

using namespace backend;
using namespace std::chrono_literals;
using testsupport::RunningApp;
using Json = nlohmann::json;
namespace http = support::http;

namespace {

const std::string FAKE_DAEMON = std::string(NIMBAL_SOURCE_ROOT) + "/tests/fakes/fake-cloudflared";
const std::string HOST = "quiet-otter-41.tunnel.example.net";
const std::string PIN = "482193";

struct Answer {
    int status = 0;
    std::string detail;
    Json body;
};

Answer answer_of(int status, const std::string& body) {
    Answer a{status, "", Json::parse(body, nullptr, false)};
    if (a.body.is_object() && a.body.contains("detail") && a.body["detail"].is_string())
        a.detail = a.body["detail"].get<std::string>();
    return a;
}

Answer answer_of(const http::Response& r) {
    return answer_of(r.status, r.body);
}

// A login sent from a loopback address of the caller's choice, as any local program can.
Answer login_from(const std::string& source, int port, const std::string& pin) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        ADD_FAILURE() << "no connection from " << source;
        return {};
    }
    const std::string body = Json{{"pin", pin}}.dump();
    const std::string request =
        "POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string response;
    char chunk[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 30000) != 1) break;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        response.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    const auto head_end = response.find("\r\n\r\n");
    return answer_of(testsupport::raw_status(response),
                     head_end == std::string::npos ? "" : response.substr(head_end + 4));
}

std::string login_body(const std::string& pin) {
    return Json{{"pin", pin}}.dump();
}

class LoginDefenceTest : public ::testing::Test {
  protected:
    LoginDefenceTest() : clock(support::utc_now()) { detail::set_login_guard_clock(&clock); }

    // Moves the clock past whatever wait the budget imposes on this computer now.
    void wait_out(bool via_tunnel = false) {
        clock.advance(std::chrono::seconds(login_budget(via_tunnel).retry_after_seconds));
    }

    testsupport::TempAppHome home;
    testsupport::ManualClock clock;
};

TEST_F(LoginDefenceTest, WrongPinsFromManyLoopbackAddressesShareOneBudget) {
    RunningApp app;
    ASSERT_EQ(app.send("POST", "/api/setup/access-pin", login_body(PIN)).status, 200);
    for (int i = 0; i < LOGIN_FREE_FAILURES; ++i)
        EXPECT_EQ(login_from("127.0.3." + std::to_string(i + 1), app.port(), "000000").status, 401);

    // Refused before the PIN is looked at: the right one fares no better.
    const Answer held = login_from("127.0.4.1", app.port(), PIN);
    EXPECT_EQ(held.status, 429);
    EXPECT_EQ(held.detail, "Too many wrong PINs. Try again in 5 seconds.");
    const Json attempts = app.get("/api/auth/attempts").json();
    EXPECT_EQ(attempts["failed_attempts"], LOGIN_FREE_FAILURES);
    EXPECT_EQ(attempts["since"], support::iso_format_utc(clock.now()));
    EXPECT_EQ(attempts["slowed"], true);
    EXPECT_EQ(attempts["retry_after_seconds"], 5);
    EXPECT_EQ(attempts["locked"], false);
    EXPECT_EQ(attempts["remote_locked_until"], nullptr);

    clock.advance(4s);
    EXPECT_EQ(login_from("127.0.4.2", app.port(), PIN).status, 429);
    clock.advance(1s);
    const Answer in = login_from("127.0.4.3", app.port(), PIN);
    EXPECT_EQ(in.status, 200) << in.detail;
    EXPECT_EQ(app.get("/api/auth/attempts").json()["failed_attempts"], LOGIN_FREE_FAILURES)
        << "the right PIN is not a wrong one, and refills nothing";

    const auto refused = app.send("POST", "/api/auth/login", login_body("000000"));
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.header("retry-after"), "5");
}

TEST_F(LoginDefenceTest, LogoutAndAPinChangeEndEverySession) {
    RunningApp app;
    int ended = 0;
    const int listener = on_sessions_ended([&] { ++ended; });
    const auto set = app.send("POST", "/api/setup/access-pin", login_body(PIN));
    const std::string first = testsupport::session_cookie_from(set);
    EXPECT_EQ(ended, 1) << "setting the PIN ends earlier sessions";
    const std::string second =
        testsupport::session_cookie_from(app.send("POST", "/api/auth/login", login_body(PIN)));
    auto works = [&](const std::string& cookie) {
        return app.get("/api/accounts", {{"Cookie", "session=" + cookie}}).status == 200;
    };
    ASSERT_TRUE(works(first));
    ASSERT_TRUE(works(second));

    // A logout from a stranger (no session) ends nothing: the path is public.
    EXPECT_EQ(app.send("POST", "/api/auth/logout").status, 200);
    EXPECT_TRUE(works(first));
    EXPECT_EQ(ended, 1);

    const auto out = app.send("POST", "/api/auth/logout", "", {{"Cookie", "session=" + second}});
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(ended, 2);
    EXPECT_FALSE(works(second)) << "the browser that signed out";
    EXPECT_FALSE(works(first)) << "and every other one";

    const std::string third =
        testsupport::session_cookie_from(app.send("POST", "/api/auth/login", login_body(PIN)));
    const std::string fourth =
        testsupport::session_cookie_from(app.send("POST", "/api/auth/login", login_body(PIN)));
    const auto change = app.send("POST", "/api/setup/access-pin", login_body("271828"),
                                 {{"Cookie", "session=" + third}});
    ASSERT_EQ(change.status, 200);
    EXPECT_EQ(ended, 3);
    EXPECT_FALSE(works(third));
    EXPECT_FALSE(works(fourth));
    EXPECT_TRUE(works(testsupport::session_cookie_from(change)));
    remove_sessions_ended_listener(listener);
}

// The app runs the stand-in as its tunnel daemon; what it carries reaches the server over its
// own connections, as the real daemon's requests do.
class TunnelLoginTest : public LoginDefenceTest {
  protected:
    void SetUp() override {
        support::env_set("CLOUDFLARED_BIN", FAKE_DAEMON);
        support::env_set("FAKE_CLOUDFLARED_MODE", "proxy");
        proxy_port = testsupport::free_port();
        support::env_set("FAKE_CLOUDFLARED_PROXY_PORT", std::to_string(proxy_port));
    }
    void TearDown() override {
        detail::reset_tunnel_state();
        for (const char* v :
             {"FAKE_CLOUDFLARED_MODE", "FAKE_CLOUDFLARED_PROXY_PORT", "FAKE_CLOUDFLARED_ORIGIN"})
            support::env_unset(v);
    }

    // A PIN, a provisioned tunnel switched on, and the daemon carrying requests.
    http::Headers switch_on(RunningApp& app) {
        support::env_set("FAKE_CLOUDFLARED_ORIGIN", app.url(""));
        const auto pin = app.send("POST", "/api/setup/access-pin", login_body(PIN));
        const http::Headers session = {
            {"Cookie", "session=" + testsupport::session_cookie_from(pin)}};
        home.write("credentials/cloudflared.token", "tok-abc\n");
        save_runtime_settings({{"tunnel_subdomain", HOST}, {"site_url", "https://" + HOST}});
        EXPECT_EQ(app.send("PUT", "/api/remote-access", R"({"enabled": true})", session).status,
                  200);
        for (int i = 0; i < 1000 && through_daemon("GET", "/health", "").status != 200; ++i)
            std::this_thread::sleep_for(10ms); // the daemon binds its port a moment after it starts
        return session;
    }

    Answer through_daemon(const std::string& method, const std::string& path,
                          const std::string& body, const std::string& client = "") {
        http::Headers headers = {{"Host", HOST}};
        if (!client.empty()) headers.emplace_back("Cf-Connecting-Ip", client);
        if (method != "GET") headers.emplace_back("Content-Type", "application/json");
        try {
            return answer_of(
                http::perform({.method = method,
                               .url = "http://127.0.0.1:" + std::to_string(proxy_port) + path,
                               .headers = headers,
                               .body = body}));
        } catch (const http::TransportError&) {
            return {};
        }
    }
    Answer login_through_daemon(const std::string& client, const std::string& pin) {
        return through_daemon("POST", "/api/auth/login", login_body(pin), client);
    }

    int proxy_port = 0;
};

TEST_F(TunnelLoginTest, OnlyTheDaemonNamesTheClientAndNoClientEscapesTheBudget) {
    RunningApp app;
    switch_on(app);
    ASSERT_TRUE(tunnel_status().running);

    // Through the daemon each client has its own limit...
    for (int i = 0; i < LOGIN_MAX_ATTEMPTS; ++i)
        EXPECT_EQ(login_through_daemon("198.51.100.1", "000000").status, 401);
    EXPECT_EQ(login_through_daemon("198.51.100.1", "000000").detail,
              "Too many attempts. Wait a minute, then try again.");
    // ...but a new address buys no new guesses: the budget is every client's.
    const Answer rotated = login_through_daemon("198.51.100.2", "000000");
    EXPECT_EQ(rotated.status, 429);
    EXPECT_EQ(rotated.detail, "Too many wrong PINs. Try again in 5 seconds.");

    // The same header from any other local program is not believed: all its attempts count
    // against its own address, whatever client they name.
    for (int i = 0; i < LOGIN_MAX_ATTEMPTS; ++i) {
        wait_out(true);
        const auto r =
            app.send("POST", "/api/auth/login", login_body("000000"),
                     {{"Host", HOST}, {"Cf-Connecting-Ip", "203.0.113." + std::to_string(i)}});
        EXPECT_EQ(r.status, 401) << i;
    }
    // (No wait first: the client's own limit is asked before the budget.)
    EXPECT_EQ(answer_of(app.send("POST", "/api/auth/login", login_body("000000"),
                                 {{"Host", HOST}, {"Cf-Connecting-Ip", "203.0.113.99"}}))
                  .detail,
              "Too many attempts. Wait a minute, then try again.");

    // Ten wrong PINs close sign-in through the tunnel for a day, also for the right PIN...
    const Answer locked = login_through_daemon("198.51.100.3", PIN);
    EXPECT_EQ(login_budget(true).failures, LOGIN_LOCKOUT_FAILURES);
    EXPECT_EQ(locked.status, 429);
    EXPECT_EQ(locked.detail, "Too many wrong PINs. Sign-in through remote access is locked for 24 "
                             "hours. On the computer that runs Nimbal Email it stays open.");
    const Answer remote_view = through_daemon("GET", "/api/auth/attempts", "", "198.51.100.3");
    EXPECT_EQ(remote_view.body["locked"], true);
    EXPECT_EQ(remote_view.body["retry_after_seconds"], 86400);
    EXPECT_EQ(remote_view.body["failed_attempts"], LOGIN_LOCKOUT_FAILURES);

    // ...while at the machine itself the owner waits minutes at most, and is told of the lock.
    const Json local_view = app.get("/api/auth/attempts").json();
    EXPECT_EQ(local_view["locked"], false);
    EXPECT_EQ(local_view["retry_after_seconds"], 160);
    EXPECT_EQ(local_view["remote_locked_until"], remote_view.body["remote_locked_until"]);
    EXPECT_EQ(local_view["remote_locked_until"], support::iso_format_utc(clock.now() + 24h));
    wait_out();
    EXPECT_EQ(login_from("127.0.5.1", app.port(), PIN).status, 200);
    EXPECT_EQ(login_through_daemon("198.51.100.4", PIN).status, 429) << "the lock holds";
}

} // namespace
