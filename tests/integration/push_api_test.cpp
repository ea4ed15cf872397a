// The push setup endpoints over real HTTP, with a local fake ntfy server behind them.
#include "fakes/fake_ntfy.h"
#include "push_setup.h"
#include "runtime_settings.h"
#include "support/app_home.h"
#include "support/env.h"
#include "support/qr_reader.h"
#include "support/running_app.h"

#include <gtest/gtest.h>

using namespace backend;
using namespace support;
using testsupport::FakeNtfy;
using testsupport::RunningApp;
using testsupport::TempAppHome;
using Json = nlohmann::json;

namespace {
Json j(const http::Response& r) {
    return Json::parse(r.body);
}
} // namespace

TEST(PushApi, TopicIsGeneratedSavedAndReported) {
    TempAppHome home;
    RunningApp app;
    const auto initial = app.get("/api/setup/push/topic");
    ASSERT_EQ(initial.status, 200);
    EXPECT_EQ(initial.body, R"({"topic":"","base_url":"https://ntfy.sh"})");

    // An empty body asks for a new topic on the public server.
    const auto created = app.send("POST", "/api/setup/push/topic");
    ASSERT_EQ(created.status, 200) << created.body;
    const Json topic = j(created);
    const std::string generated = topic["topic"];
    EXPECT_EQ(generated.rfind("nimbal-email-", 0), 0u);
    EXPECT_EQ(generated.size(), 29u);
    EXPECT_EQ(topic["base_url"], "https://ntfy.sh");
    EXPECT_EQ(Json::parse(home.read("settings.json"))["ntfy_topic"], generated);
    EXPECT_EQ(j(app.get("/api/setup/push/topic"))["topic"], generated);

    const auto chosen = app.send("POST", "/api/setup/push/topic",
                                 R"({"topic":"my-topic","base_url":"http://ntfy.lan:2586"})");
    EXPECT_EQ(chosen.body, R"({"topic":"my-topic","base_url":"http://ntfy.lan:2586"})");

    // A null or empty topic makes a fresh one; the stored server stays.
    for (const char* body : {R"({"topic":null})", R"({"topic":""})"}) {
        const Json again = j(app.send("POST", "/api/setup/push/topic", body));
        EXPECT_NE(again["topic"], "my-topic");
        EXPECT_EQ(again["topic"].get<std::string>().rfind("nimbal-email-", 0), 0u);
        EXPECT_EQ(again["base_url"], "http://ntfy.lan:2586");
    }
}

TEST(PushApi, EnvironmentTopicIsReported) {
    TempAppHome home;
    env_set("NTFY_TOPIC", "env-topic");
    RunningApp app;
    const Json current = j(app.get("/api/setup/push/topic"));
    env_unset("NTFY_TOPIC");
    EXPECT_EQ(current["topic"], "env-topic");
}

TEST(PushApi, MalformedRequestsAreRefused) {
    TempAppHome home;
    RunningApp app;
    struct Case {
        const char* method;
        const char* path;
        const char* body;
        int status;
    } cases[] = {
        {"POST", "/api/setup/push/topic", R"({"topic":5})", 422},
        {"POST", "/api/setup/push/topic", R"({"base_url":["x"]})", 422},
        {"POST", "/api/setup/push/topic", "[1]", 422},
        {"POST", "/api/setup/push/test", "not json", 422},
        {"GET", "/api/setup/push/qr", "", 422},
        {"GET", "/api/setup/push/qr?base_url=http%3A%2F%2Fh", "", 422},
    };
    for (const auto& c : cases) {
        const auto r = app.send(c.method, c.path, c.body);
        EXPECT_EQ(r.status, c.status)
            << c.method << " " << c.path << " " << c.body << ": " << r.body;
    }
    const auto missing = j(app.get("/api/setup/push/qr"));
    EXPECT_EQ(missing["detail"][0]["loc"], Json({"query", "topic"}));
    EXPECT_EQ(load_runtime_settings()["ntfy_topic"], "") << "nothing was saved";
}

TEST(PushApi, QrCodeIsAnSvgImage) {
    TempAppHome home;
    RunningApp app;
    const auto r = app.get("/api/setup/push/qr?topic=abc&base_url=" +
                           http::url_encode("http://ntfy.lan:2586"));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "image/svg+xml");
    EXPECT_EQ(testsupport::decode_qr_svg(r.body), "ntfy://ntfy.lan:2586/abc");
    EXPECT_EQ(testsupport::decode_qr_svg(app.get("/api/setup/push/qr?topic=abc").body),
              "ntfy://ntfy.sh/abc");
}

TEST(PushApi, TestPushAlwaysAnswers200) {
    TempAppHome home;
    FakeNtfy ntfy;
    RunningApp app;

    const auto none = app.send("POST", "/api/setup/push/test");
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(none.body, R"({"ok":false,"message":"No ntfy topic configured."})");
    EXPECT_EQ(ntfy.request_count(), 0u);

    const std::string target = R"({"topic":"wizard-topic","base_url":")" + ntfy.base_url() + "\"}";
    const auto sent = app.send("POST", "/api/setup/push/test", target);
    EXPECT_EQ(sent.status, 200);
    EXPECT_EQ(sent.body,
              R"({"ok":true,"message":"Test sent. Check your phone in the next few seconds."})");
    ASSERT_EQ(ntfy.published().size(), 1u);
    EXPECT_EQ(ntfy.published()[0].topic, "wizard-topic");
    EXPECT_EQ(ntfy.published()[0].title, "Nimbal Email");
    EXPECT_EQ(load_runtime_settings()["ntfy_topic"], "") << "a test saves nothing";

    ntfy.queue_statuses({404});
    const auto refused = app.send("POST", "/api/setup/push/test", target);
    EXPECT_EQ(refused.status, 200);
    EXPECT_EQ(j(refused)["ok"], false);
    EXPECT_EQ(j(refused)["message"].get<std::string>().rfind("Failed: ", 0), 0u);

    // Once saved, a bare test goes to the saved topic and server.
    ASSERT_EQ(app.send("POST", "/api/setup/push/topic", target).status, 200);
    EXPECT_EQ(j(app.send("POST", "/api/setup/push/test", "{}"))["ok"], true);
    EXPECT_EQ(ntfy.published().back().topic, "wizard-topic");
    EXPECT_EQ(ntfy.published().size(), 2u);
}
