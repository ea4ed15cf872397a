// Push setup: topics, the settings they land in, subscription links, the QR code (read back
// by an independent decoder) and the test push against a local fake ntfy server.
#include "push_setup.h"

#include "config.h"
#include "errors.h"
#include "fakes/fake_ntfy.h"
#include "runtime_settings.h"
#include "support/app_home.h"
#include "support/crypto.h"
#include "support/env.h"
#include "support/helpers.h"
#include "support/logging.h"
#include "support/qr_reader.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

using namespace backend;
using namespace support;
using testsupport::FakeNtfy;
using testsupport::TempAppHome;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// The QR symbol drawn by an SVG: its overall size and the dark modules, quiet zone included.
struct DrawnQr {
    int size = 0; // modules per side, quiet zone included
    std::vector<std::vector<bool>> dark;
    int path_count = 0;

    bool at(int x, int y) const { return dark[y][x]; }
};

DrawnQr read_svg(const std::string& svg) {
    DrawnQr qr;
    std::smatch m;
    EXPECT_TRUE(std::regex_search(
        svg, m, std::regex(R"re(width="(\d+)mm" height="(\d+)mm" viewBox="0 0 (\d+) (\d+)")re")))
        << svg;
    if (m.empty()) return qr;
    qr.size = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), qr.size);
    EXPECT_EQ(std::stoi(m[3]), qr.size) << "one unit of the SVG is one module";
    qr.dark.assign(qr.size, std::vector<bool>(qr.size, false));
    for (size_t p = svg.find("<path"); p != std::string::npos; p = svg.find("<path", p + 1))
        ++qr.path_count;

    std::smatch d;
    EXPECT_TRUE(std::regex_search(svg, d, std::regex(R"re(<path[^>]* d="([^"]*)")re")));
    const std::string data = d[1];
    const std::regex run(R"(M(\d+),(\d+)h(\d+)v1h-(\d+)z)");
    size_t consumed = 0;
    for (auto it = std::sregex_iterator(data.begin(), data.end(), run);
         it != std::sregex_iterator(); ++it) {
        const auto& r = *it;
        EXPECT_EQ(r.position(), static_cast<long>(consumed))
            << "nothing but module runs in the path";
        consumed += r.length();
        const int x = std::stoi(r[1]), y = std::stoi(r[2]), w = std::stoi(r[3]);
        EXPECT_EQ(std::stoi(r[4]), w);
        for (int i = 0; i < w; ++i)
            qr.dark.at(y).at(x + i) = true;
    }
    EXPECT_EQ(consumed, data.size());
    return qr;
}

// The error-correction level written in the symbol's format information ('L', 'M', 'Q', 'H'),
// read from the copy beside the top-left finder pattern.
char error_correction_level(const DrawnQr& qr, int quiet) {
    auto bit = [&](int x, int y) { return qr.at(x + quiet, y + quiet) ? 1 : 0; };
    int read = 0;
    for (int x = 0; x <= 5; ++x)
        read = (read << 1) | bit(x, 8);
    read = (read << 1) | bit(7, 8);
    read = (read << 1) | bit(8, 8);
    read = (read << 1) | bit(8, 7);
    for (int y = 5; y >= 0; --y)
        read = (read << 1) | bit(8, y);
    const char levels[4] = {'M', 'L', 'H', 'Q'}; // the two format bits 00, 01, 10, 11
    for (int ec = 0; ec < 4; ++ec)
        for (int mask = 0; mask < 8; ++mask) {
            const int data = (ec << 3) | mask;
            int v = data << 10;
            for (int i = 14; i >= 10; --i)
                if (v & (1 << i)) v ^= 0x537 << (i - 10);
            if ((((data << 10) | v) ^ 0x5412) == read) return levels[ec];
        }
    return '?';
}

// What an independent reader makes of the image: rendered by librsvg, decoded by zbar.

} // namespace

TEST(PushTopic, GeneratedTopicsAreRandomAndUrlSafe) {
    const std::regex format("^nimbal-email-[A-Za-z0-9_-]{16}$");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string topic = generate_topic();
        ASSERT_EQ(topic.size(), 29u);
        ASSERT_TRUE(std::regex_match(topic, format)) << topic;
        const auto raw = base64url_decode(topic.substr(13));
        ASSERT_TRUE(raw);
        EXPECT_EQ(raw->size(), 12u);
        seen.insert(topic);
    }
    EXPECT_EQ(seen.size(), 200u);
    EXPECT_TRUE(std::regex_match(generate_topic("other"), std::regex("^other-[A-Za-z0-9_-]{16}$")));
}

TEST(PushTopic, SaveStoresAndReturnsTheBaseUrlInForce) {
    TempAppHome home;
    EXPECT_EQ(get_current().topic, "");
    EXPECT_EQ(get_current().base_url, "https://ntfy.sh");

    struct Case {
        const char* name;
        std::optional<std::string> given;
        const char* returned;
        const char* stored;
    } cases[] = {
        {"nothing stored, nothing given", std::nullopt, "https://ntfy.sh", ""},
        {"given", "http://ntfy.lan:8080", "http://ntfy.lan:8080", "http://ntfy.lan:8080"},
        {"not given keeps the stored one", std::nullopt, "http://ntfy.lan:8080",
         "http://ntfy.lan:8080"},
        {"an empty one goes back to the public server", "", "https://ntfy.sh", ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string topic = "topic-" + std::to_string(++n);
        const PushTopic saved = save_topic(topic, c.given);
        EXPECT_EQ(saved.topic, topic);
        EXPECT_EQ(saved.base_url, c.returned);
        const auto file = Json::parse(home.read("settings.json"));
        EXPECT_EQ(file["ntfy_topic"], topic);
        EXPECT_EQ(file["ntfy_base_url"], c.stored);
        // The cached settings were dropped: the new topic is in force at once.
        EXPECT_EQ(get_settings()->ntfy_topic, topic);
        EXPECT_EQ(get_current().topic, topic);
        EXPECT_EQ(get_current().base_url, c.returned);
    }
    EXPECT_EQ(fs::status(home / "settings.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST(PushTopic, EnvironmentTopicIsReportedAsCurrent) {
    TempAppHome home;
    save_topic("from-file");
    env_set("NTFY_TOPIC", "from-env");
    clear_settings_cache();
    const PushTopic current = get_current();
    env_unset("NTFY_TOPIC");
    EXPECT_EQ(current.topic, "from-env");
}

TEST(PushTopic, SubscriptionLinkUsesTheHostAndPort) {
    TempAppHome home;
    struct Case {
        std::optional<std::string> base_url;
        const char* link;
    } cases[] = {
        {std::nullopt, "ntfy://ntfy.sh/t1"},
        {"https://ntfy.sh", "ntfy://ntfy.sh/t1"},
        {"https://push.example.com:8443", "ntfy://push.example.com:8443/t1"},
        {"http://10.0.0.5:2586/ntfy/?x=1", "ntfy://10.0.0.5:2586/t1"},
        {"https://user:secret@push.example.com/", "ntfy://push.example.com/t1"},
        {"http://[::1]:8080", "ntfy://[::1]:8080/t1"},
        {"push.example.com", "ntfy://ntfy.sh/t1"}, // names no host
        {"", "ntfy://ntfy.sh/t1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(subscription_url("t1", c.base_url), c.link) << c.base_url.value_or("(none)");

    save_topic("t1", "http://stored.example:9000");
    EXPECT_EQ(subscription_url("t1"), "ntfy://stored.example:9000/t1")
        << "the stored base URL is in force";
}

TEST(PushQr, DecodesBackToTheSubscriptionLink) {
    TempAppHome home;
    struct Case {
        std::string topic;
        std::optional<std::string> base;
        std::string link;
    };
    const std::string random_topic = generate_topic();
    const Case cases[] = {
        {"nimbal-email-AbCdEfGhIjKlMnOp", std::nullopt,
         "ntfy://ntfy.sh/nimbal-email-AbCdEfGhIjKlMnOp"},
        {random_topic, "http://192.168.1.20:2586", "ntfy://192.168.1.20:2586/" + random_topic},
    };
    for (const auto& [topic, base, link] : cases) {
        const std::string svg = qr_svg(topic, base);
        EXPECT_EQ(testsupport::decode_qr_svg(svg), link);
        const DrawnQr qr = read_svg(svg);
        EXPECT_EQ(qr.path_count, 1) << "all modules in one path";
        // Quiet zone: four blank modules on every side.
        for (int i = 0; i < qr.size; ++i)
            for (int q = 0; q < 4; ++q) {
                EXPECT_FALSE(qr.at(i, q) || qr.at(i, qr.size - 1 - q) || qr.at(q, i) ||
                             qr.at(qr.size - 1 - q, i))
                    << "module " << i << " of border " << q;
            }
        // The finder pattern's corner starts right inside the quiet zone.
        EXPECT_TRUE(qr.at(4, 4));
        EXPECT_EQ(error_correction_level(qr, 4), 'M');
    }
}

TEST(PushQr, SmallestVersionAtLevelM) {
    TempAppHome home;
    // "ntfy://h/" is 9 bytes; a version 1 symbol at level M holds 14 bytes, version 2 holds 26
    // and version 4 holds 62 (version 3: 42).
    struct Case {
        std::string topic;
        int version;
    } cases[] = {
        {"abcde", 1},
        {"abcdef", 2},
        {std::string(17, 'a'), 2},
        {std::string(18, 'a'), 3},
        {std::string(33, 'a'), 3},
        {std::string(34, 'a'), 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.topic);
        const DrawnQr qr = read_svg(qr_svg(c.topic, "http://h"));
        EXPECT_EQ(qr.size, 17 + 4 * c.version + 8);
        EXPECT_EQ(error_correction_level(qr, 4), 'M');
    }
    EXPECT_THROW(qr_svg(std::string(3000, 'a')), ValidationError);
}

class PushTestFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        save_runtime_settings({{"site_url", "http://127.0.0.1:8000"}});
        clear_settings_cache();
    }
    TempAppHome home;
    FakeNtfy ntfy;
};

TEST_F(PushTestFixture, SendsTheFixedTestMessageWithoutSavingAnything) {
    const PushTestResult result = send_test_notification("wizard-topic", ntfy.base_url());
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.message, "Test sent. Check your phone in the next few seconds.");
    const auto requests = ntfy.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/");
    EXPECT_EQ(requests[0].json.dump(), Json({{"topic", "wizard-topic"},
                                             {"title", "Nimbal Email"},
                                             {"message", "Push works. Tap to open the dashboard."},
                                             {"priority", 3},
                                             {"tags", {"white_check_mark"}},
                                             {"click", "http://127.0.0.1:8000"}})
                                           .dump());
    const auto file = Json::parse(home.read("settings.json"));
    EXPECT_EQ(file["ntfy_topic"], "");
    EXPECT_EQ(file["ntfy_base_url"], "");
}

TEST_F(PushTestFixture, FallsBackToTheConfiguredTopicAndServer) {
    save_topic("configured-topic", ntfy.base_url());
    EXPECT_TRUE(send_test_notification().ok);
    EXPECT_TRUE(send_test_notification(std::string(), std::string()).ok) << "empty means not given";
    const auto published = ntfy.published();
    ASSERT_EQ(published.size(), 2u);
    EXPECT_EQ(published[0].topic, "configured-topic");
    EXPECT_EQ(published[1].topic, "configured-topic");
}

TEST_F(PushTestFixture, FailuresAreReportedNotThrown) {
    const PushTestResult none = send_test_notification();
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.message, "No ntfy topic configured.");
    EXPECT_EQ(ntfy.request_count(), 0u);

    ntfy.queue_statuses({404});
    LogCapture logs;
    const PushTestResult refused = send_test_notification("t", ntfy.base_url());
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.message.rfind("Failed: ", 0), 0u) << refused.message;
    EXPECT_EQ(refused.message, "Failed: HTTP 404: scripted failure");
    EXPECT_TRUE(logs.contains("Test ntfy POST to " + ntfy.base_url() + " failed: HTTP 404"));

    const testsupport::ClosedPort closed;
    const PushTestResult unreachable = send_test_notification(
        "t", "http://user:pw-secret@127.0.0.1:" + std::to_string(closed.port()));
    EXPECT_FALSE(unreachable.ok);
    EXPECT_EQ(unreachable.message.rfind("Failed: ", 0), 0u);
    EXPECT_EQ(unreachable.message.find("pw-secret"), std::string::npos) << unreachable.message;
    EXPECT_FALSE(logs.contains("pw-secret"));
}
