// The product's HTTP client against a local server: JSON helpers, error types, time-outs,
// streamed bodies and concurrent use.
#include "support/http_client.h"

#include "support/helpers.h"
#include "web/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

using namespace support;
using backend::web::Request;
using backend::web::Respond;
using backend::web::Response;

namespace {

// Echoes what it received; "/slow" answers after 2 s, "/status/N" with status N.
struct EchoServer {
    EchoServer()
        : server([](Request req, Respond respond) {
              if (req.path == "/slow") {
                  std::thread([respond] {
                      std::this_thread::sleep_for(std::chrono::seconds(2));
                      respond(Response::json(nlohmann::ordered_json{{"late", true}}), {});
                  }).detach();
                  return;
              }
              if (req.path.rfind("/status/", 0) == 0) {
                  respond(Response::detail(std::stoi(req.path.substr(8)), "as asked"), {});
                  return;
              }
              nlohmann::ordered_json echo = {
                  {"method", req.method},
                  {"content_type", req.header("Content-Type").value_or("")},
                  {"body", req.body},
                  {"query", req.raw_query}};
              Response r = Response::json(echo);
              if (req.path == "/big") r.body = std::string(200000, 'x');
              respond(std::move(r), {});
          }) {
        server.start();
    }
    std::string url(const std::string& path) const { return server.base_url() + path; }
    backend::web::ThreadedHttpServer server;
};

} // namespace

TEST(HttpClient, JsonHelpersAndStatusErrors) {
    EchoServer s;
    const auto echoed = http::post_json(s.url("/x"), {{"a", 1}});
    EXPECT_EQ(echoed["method"], "POST");
    EXPECT_EQ(echoed["content_type"], "application/json");
    EXPECT_EQ(nlohmann::json::parse(echoed["body"].get<std::string>()), (nlohmann::json{{"a", 1}}));

    try {
        http::get_json(s.url("/status/418"));
        FAIL();
    } catch (const http::StatusError& e) {
        EXPECT_EQ(e.response.status, 418);
        EXPECT_EQ(e.response.json()["detail"], "as asked");
    }
    EXPECT_EQ(http::perform({.url = s.url("/status/503")}).status, 503)
        << "perform reports any status";
}

TEST(HttpClient, BodylessPostsCarryNoFormContentType) {
    EchoServer s;
    const auto r = http::perform({.method = "POST", .url = s.url("/x")});
    EXPECT_EQ(r.json()["content_type"], "");
}

TEST(HttpClient, TransportErrorsAreTheirOwnType) {
    const testsupport::ClosedPort closed;
    try {
        http::perform({.url = closed.url() + "/"});
        FAIL();
    } catch (const http::TransportError& e) {
        EXPECT_FALSE(e.timed_out);
    }
    EchoServer s;
    try {
        http::perform({.url = s.url("/slow"), .timeout = std::chrono::milliseconds(200)});
        FAIL();
    } catch (const http::TransportError& e) {
        EXPECT_TRUE(e.timed_out);
    }
}

TEST(HttpClient, StreamsBodiesAndStopsOnRequest) {
    EchoServer s;
    size_t received = 0;
    int status_seen = 0;
    auto r = http::perform(
        {.url = s.url("/big"), .on_data = [&](std::string_view chunk, const http::Response& head) {
             status_seen = head.status;
             received += chunk.size();
             return true;
         }});
    EXPECT_EQ(received, 200000u);
    EXPECT_EQ(status_seen, 200) << "the status is known before the first chunk";
    EXPECT_TRUE(r.body.empty()) << "a streamed body is not also collected";

    size_t before_stop = 0;
    EXPECT_NO_THROW(http::perform(
        {.url = s.url("/big"), .on_data = [&](std::string_view chunk, const http::Response&) {
             before_stop += chunk.size();
             return false;
         }}));
    EXPECT_LT(before_stop, 200000u);
}

TEST(HttpClient, CancellationEndsATransferInFlightAndPreventsANewOne) {
    std::atomic<bool> cancel{false};
    std::atomic<int> requests{0};
    std::mutex mutex;
    Respond held;
    // Holds the request unanswered and only then asks the client to give up.
    backend::web::ThreadedHttpServer server([&](Request, Respond respond) {
        ++requests;
        std::lock_guard lock(mutex);
        held = std::move(respond);
        cancel = true;
    });
    server.start();
    const http::Request request{.url = server.base_url() + "/hold",
                                .cancelled = [&] { return cancel.load(); }};
    try {
        http::perform(request);
        FAIL() << "the transfer was not cancelled";
    } catch (const http::TransportError& e) {
        EXPECT_FALSE(e.timed_out);
    }
    EXPECT_EQ(requests.load(), 1);

    EXPECT_THROW(http::perform(request), http::TransportError);
    EXPECT_EQ(requests.load(), 1) << "a request cancelled before it starts is never sent";
    std::lock_guard lock(mutex);
    held(Response::empty(204), {});
}

TEST(HttpClient, SafeToUseFromManyThreads) {
    EchoServer s;
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                const auto j =
                    http::get_json(s.url("/q?t=" + std::to_string(t) + "&i=" + std::to_string(i)));
                if (j["query"] == "t=" + std::to_string(t) + "&i=" + std::to_string(i)) ++ok;
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(ok.load(), 160);
}

TEST(HttpClient, FormEncoding) {
    EXPECT_EQ(http::form_encode({{"grant_type", "refresh_token"}, {"q", "a b&c=d/é"}}),
              "grant_type=refresh_token&q=a%20b%26c%3Dd%2F%C3%A9");
}
