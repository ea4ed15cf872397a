// Remote access against a fake provisioning service over real HTTP and a fake tunnel daemon (a
// shell script that stays up, exits or crashes): provisioning and its failures, the PIN it
// requires, the binary lookup, start and stop, the watchdog's bounded restarts on a clock the
// test moves, the routes, the host and login rules while the tunnel is on, and telemetry.
#include "errors.h"
#include "runtime_settings.h"
#include "support/app_home.h"
#include "support/env.h"
#include "support/files.h"
#include "support/helpers.h"
#include "support/logging.h"
#include "support/manual_clock.h"
#include "support/qr_reader.h"
#include "support/running_app.h"
#include "tunnel.h"
#include "web/server.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

using namespace backend;
using namespace support;
using testsupport::RunningApp;
using Json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string FAKE_DAEMON = std::string(NIMBAL_SOURCE_ROOT) + "/tests/fakes/fake-cloudflared";
const std::string HOST = "quiet-otter-41.tunnel.example.net";

Json j(const http::Response& r) {
    return Json::parse(r.body);
}

// The provisioning service: POST /provision answered as the test says; requests recorded.
class FakeProvisioner {
  public:
    FakeProvisioner() {
        server_ = std::make_unique<web::ThreadedHttpServer>(
            [this](web::Request req, web::Respond respond) {
                std::lock_guard lock(mutex_);
                paths_.push_back(req.method + " " + req.path);
                bodies_.push_back(Json::parse(req.body, nullptr, false));
                web::Response r;
                r.status = status_;
                r.body = body_;
                r.set_header("Content-Type", "application/json");
                respond(std::move(r), nullptr);
            });
        server_->start();
    }
    ~FakeProvisioner() { server_->stop(); }
    std::string url() const { return server_->base_url(); }
    void answer(int status, std::string body) {
        std::lock_guard lock(mutex_);
        status_ = status;
        body_ = std::move(body);
    }
    std::vector<std::string> paths() const {
        std::lock_guard lock(mutex_);
        return paths_;
    }
    std::vector<Json> bodies() const {
        std::lock_guard lock(mutex_);
        return bodies_;
    }

  private:
    mutable std::mutex mutex_;
    int status_ = 200;
    std::string body_ = Json{
        {"tunnel_token", "tok-123"},
        {"hostname", HOST},
        {"tunnel_id", "tun-9"},
        {"reused", false}}.dump();
    std::vector<std::string> paths_;
    std::vector<Json> bodies_;
    std::unique_ptr<web::ThreadedHttpServer> server_;
};

int mode_of(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

bool alive(pid_t pid) {
    return ::kill(pid, 0) == 0;
}

using testsupport::eventually;

// A fresh app home with the fake daemon and a place where it writes one line per start.
class TunnelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        env_set("CLOUDFLARED_BIN", FAKE_DAEMON);
        env_set("FAKE_CLOUDFLARED_ARGS", (home.path() / "daemon-starts").string());
        env_set("FAKE_CLOUDFLARED_MODE", "stay");
    }
    void TearDown() override {
        detail::reset_tunnel_state();
        for (const char* v : {"FAKE_CLOUDFLARED_ARGS", "FAKE_CLOUDFLARED_MODE"})
            env_unset(v);
    }

    // The lines the fake daemon wrote: "<pid> <token> <arguments>".
    std::vector<std::string> starts() const {
        std::vector<std::string> lines;
        std::ifstream in(home.path() / "daemon-starts");
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    // The lines once at least `n` are there: a daemon writes its line a moment after it starts.
    std::vector<std::string> wait_for_starts(size_t n) const {
        eventually([&] { return starts().size() >= n; });
        return starts();
    }
    static pid_t pid_of(const std::string& start_line) {
        return static_cast<pid_t>(std::stoi(start_line.substr(0, start_line.find(' '))));
    }

    http::Headers set_pin(RunningApp& app) {
        const auto pin = app.send("POST", "/api/setup/access-pin", R"({"pin": "482193"})");
        EXPECT_EQ(pin.status, 200) << pin.body;
        return {{"Cookie", "session=" + testsupport::session_cookie_from(pin)}};
    }
    // A provisioned tunnel without the service: token, host name and the switch on.
    void provisioned(bool enabled = true) const {
        home.write("credentials/cloudflared.token", "  tok-abc\n");
        save_runtime_settings({{"tunnel_subdomain", HOST},
                               {"remote_access_enabled", enabled},
                               {"site_url", "https://" + HOST}});
    }

    std::vector<Json> tunnel_events(RunningApp& app, const http::Headers& session) const {
        std::vector<Json> out;
        const Json diagnostics = j(app.get("/api/diagnostics", session));
        for (const auto& row : diagnostics["recent"])
            if (row["event_name"] == "tunnel_status_changed")
                out.insert(out.begin(), Json{{"running", row["payload"]["running"]},
                                             {"error_kind", row["payload"]["error_kind"]}});
        return out;
    }

    testsupport::TempAppHome home;
};

// ---- provisioning ----

TEST_F(TunnelTest, ProvisioningStoresTheTokenAndTheSettingsAndStartsTheDaemon) {
    FakeProvisioner service;
    env_set("SORVANE_PROVISION_URL", service.url() + "//");
    RunningApp app;
    const auto session = set_pin(app);
    EXPECT_EQ(j(app.get("/api/setup/status", session))["remote_access_available"], true);

    const auto r = app.send("POST", "/api/setup/remote-access", "{}", session);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(j(r), (Json{{"hostname", HOST}, {"tunnel_id", "tun-9"}, {"reused", false}}));
    EXPECT_EQ(service.paths(), std::vector<std::string>{"POST /provision"})
        << "trailing slashes of the base URL are dropped";
    const auto settings = load_runtime_settings();
    EXPECT_EQ(service.bodies()[0]["install_id"], settings["install_id"]);
    EXPECT_EQ(settings["install_id"].get<std::string>().size(), 36u);
    EXPECT_EQ(settings["tunnel_id"], "tun-9");
    EXPECT_EQ(settings["tunnel_subdomain"], HOST);
    EXPECT_EQ(settings["remote_access_enabled"], true);
    EXPECT_EQ(settings["site_url"], "https://" + HOST);
    EXPECT_EQ(home.read("credentials/cloudflared.token"), "tok-123\n");
    EXPECT_EQ(mode_of(tunnel_token_path()), 0600);
    EXPECT_EQ(home.read("settings.json").find("tok-123"), std::string::npos)
        << "the token never goes into the settings file";

    const Json status = j(app.get("/api/tunnel/status", session));
    EXPECT_EQ(status, (Json{{"enabled", true},
                            {"running", true},
                            {"hostname", HOST},
                            {"last_error", ""},
                            {"crash_count", 0}}));
    ASSERT_EQ(wait_for_starts(1).size(), 1u);
    // The token reaches the daemon through its environment, not its command line.
    EXPECT_EQ(starts()[0].substr(starts()[0].find(' ') + 1), "tok-123 tunnel run --protocol http2");
    EXPECT_TRUE(fs::exists(tunnel_log_path()));

    // Re-provisioning replaces the token; the running daemon is kept.
    service.answer(200,
                   Json{{"tunnel_token", "tok-456"}, {"hostname", HOST}, {"reused", true}}.dump());
    const auto again = app.send("POST", "/api/setup/remote-access", "", session);
    EXPECT_EQ(j(again), (Json{{"hostname", HOST}, {"tunnel_id", ""}, {"reused", true}}));
    EXPECT_EQ(home.read("credentials/cloudflared.token"), "tok-456\n");
    EXPECT_EQ(starts().size(), 1u);
    EXPECT_EQ(tunnel_events(app, session),
              std::vector<Json>{(Json{{"running", true}, {"error_kind", nullptr}})});
}

TEST_F(TunnelTest, ProvisioningFailuresSaveNothingAndSayWhatHappened) {
    FakeProvisioner service;
    const testsupport::ClosedPort nobody;
    struct Case {
        const char* what;
        int service_status;
        std::string service_body;
        bool unreachable;
        int status;
        std::string detail; // a prefix of the answer's detail
        bool token_written;
    } cases[] = {
        {"a refusal with its error", 403, R"({"error": "install is blocked"})", false, 502,
         "Provisioning failed (403): install is blocked", false},
        {"a refusal in plain text", 500, "upstream fell over", false, 502,
         "Provisioning failed (500): upstream fell over", false},
        {"a refusal whose JSON has no error", 429, R"({"message": "slow down"})", false, 502,
         R"(Provisioning failed (429): {"message": "slow down"})", false},
        {"no token", 200, R"({"hostname": "h.example.net"})", false, 502,
         "Provisioning succeeded but no tunnel_token in response", false},
        {"an empty token", 200, R"({"tunnel_token": "", "hostname": "h.example.net"})", false, 502,
         "Provisioning succeeded but no tunnel_token in response", false},
        {"no service", 0, "", true, 502, "Could not reach provisioning service: ", false},
        {"a success that is not JSON", 200, "<html>ok</html>", false, 500, "", false},
        {"a success without a host name", 200, R"({"tunnel_token": "t"})", false, 500, "", true},
        {"a host name that is no host name", 200,
         R"({"tunnel_token": "t", "hostname": "evil.example/path?x"})", false, 500, "", true},
    };
    RunningApp app;
    const auto session = set_pin(app);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(tunnel_token_path());
        env_set("SORVANE_PROVISION_URL", c.unreachable ? nobody.url() : service.url());
        service.answer(c.service_status, c.service_body);
        const auto r = app.send("POST", "/api/setup/remote-access", "{}", session);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (!c.detail.empty()) {
            EXPECT_EQ(j(r)["detail"].get<std::string>().rfind(c.detail, 0), 0u) << r.body;
        }
        const auto settings = load_runtime_settings();
        EXPECT_EQ(settings["tunnel_subdomain"], "");
        EXPECT_EQ(settings["remote_access_enabled"], false);
        EXPECT_EQ(settings["site_url"], "");
        EXPECT_EQ(fs::exists(tunnel_token_path()), c.token_written);
    }
    EXPECT_TRUE(starts().empty()) << "no failure touches the daemon";
}

TEST_F(TunnelTest, RemoteAccessNeedsAPinAndAProvisioningService) {
    FakeProvisioner service;
    RunningApp app;
    // No service in this build: the wizard says so and provisioning is refused.
    EXPECT_EQ(j(app.get("/api/setup/status"))["remote_access_available"], false);
    auto r = app.send("POST", "/api/setup/remote-access", "{}");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(j(r)["detail"], "Remote access is not available in this build.");

    env_set("SORVANE_PROVISION_URL", service.url());
    r = app.send("POST", "/api/setup/remote-access", "{}");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(j(r)["detail"], "Set an access PIN before turning on remote access.");
    EXPECT_TRUE(service.paths().empty());

    // A tunnel provisioned and then left without a PIN (settings edited by hand) never starts.
    provisioned();
    const TunnelStatus st = start_cloudflared();
    EXPECT_FALSE(st.running);
    EXPECT_EQ(st.last_error, "Set an access PIN before turning on remote access.");
    EXPECT_TRUE(starts().empty());
    r = app.send("PUT", "/api/remote-access", R"({"enabled": true})");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(j(r)["detail"], "Set an access PIN before turning on remote access.");
}

TEST_F(TunnelTest, RemoteAccessNeedsAPinOfSixCharacters) {
    FakeProvisioner service;
    env_set("SORVANE_PROVISION_URL", service.url());
    RunningApp app;
    const auto short_pin = app.send("POST", "/api/setup/access-pin", R"({"pin": "4821"})");
    ASSERT_EQ(short_pin.status, 200) << "four characters do while remote access is off";
    http::Headers session = {{"Cookie", "session=" + testsupport::session_cookie_from(short_pin)}};
    EXPECT_EQ(j(app.get("/api/remote-access", session))["pin_long_enough"], false);
    const std::string longer =
        "Remote access needs a PIN of at least 6 characters. Set a longer PIN first.";
    auto r = app.send("POST", "/api/setup/remote-access", "{}", session);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(j(r)["detail"], longer);
    EXPECT_TRUE(service.paths().empty());

    const auto long_pin =
        app.send("POST", "/api/setup/access-pin", R"({"pin": "482193"})", session);
    ASSERT_EQ(long_pin.status, 200);
    session = {{"Cookie", "session=" + testsupport::session_cookie_from(long_pin)}};
    EXPECT_EQ(j(app.get("/api/remote-access", session))["pin_long_enough"], true);
    ASSERT_EQ(app.send("POST", "/api/setup/remote-access", "{}", session).status, 200);
    r = app.send("POST", "/api/setup/access-pin", R"({"pin": "48219"})", session);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(j(r)["detail"], "PIN must be at least 6 characters while remote access is on.");
    EXPECT_EQ(app.get("/api/accounts", session).status, 200) << "nothing changed";

    // Off, a shorter PIN may be set again, and then remote access stays off.
    ASSERT_EQ(app.send("PUT", "/api/remote-access", R"({"enabled": false})", session).status, 200);
    const auto again = app.send("POST", "/api/setup/access-pin", R"({"pin": "4821"})", session);
    ASSERT_EQ(again.status, 200);
    session = {{"Cookie", "session=" + testsupport::session_cookie_from(again)}};
    r = app.send("PUT", "/api/remote-access", R"({"enabled": true})", session);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(j(r)["detail"], longer);
    EXPECT_EQ(load_runtime_settings()["remote_access_enabled"], false);
}

// ---- the daemon ----

TEST_F(TunnelTest, BeforeAnyStartTheStatusSaysTheDaemonIsNotRunning) {
    RunningApp app;
    EXPECT_EQ(j(app.get("/api/tunnel/status")), (Json{{"enabled", false},
                                                      {"running", false},
                                                      {"hostname", ""},
                                                      {"last_error", "cloudflared exited"},
                                                      {"crash_count", 0}}));
}

TEST_F(TunnelTest, AMissingTokenOrBinaryEndsInTheStatusAndOneDownEvent) {
    RunningApp app;
    const auto session = set_pin(app);
    save_runtime_settings({{"tunnel_subdomain", HOST}});
    TunnelStatus st = start_cloudflared();
    EXPECT_EQ(st.last_error, "cloudflared.token missing. Re-run the remote_access wizard step.");
    EXPECT_TRUE(st.enabled);
    EXPECT_FALSE(st.running);
    EXPECT_EQ(st.hostname, HOST);
    start_cloudflared();
    EXPECT_EQ(tunnel_events(app, session),
              std::vector<Json>{(Json{{"running", false}, {"error_kind", "tunnel_down"}})})
        << "a state is reported once, when it changes";

    home.write("credentials/cloudflared.token", "tok");
    env_set("CLOUDFLARED_BIN", (home.path() / "no-such-daemon").string());
    env_set("PATH", "/nonexistent");
    st = start_cloudflared();
    env_set("PATH", "/usr/local/bin:/usr/bin:/bin");
    EXPECT_EQ(st.last_error.rfind("cloudflared binary not found. Install", 0), 0u) << st.last_error;
    EXPECT_NE(st.last_error.find("CLOUDFLARED_BIN"), std::string::npos);
    EXPECT_EQ(j(app.get("/api/tunnel/status", session))["last_error"], st.last_error);
}

TEST_F(TunnelTest, TheBinaryIsLookedUpInItsOrder) {
    const fs::path shipped = home.path() / "bin" / "cloudflared";
    const fs::path on_path = home.path() / "path-dir" / "cloudflared";
    const fs::path own = home.path() / "own" / "cloudflared";
    for (const auto& p : {shipped, on_path, own}) {
        fs::create_directories(p.parent_path());
        fs::copy_file(FAKE_DAEMON, p);
    }
    const std::string old_path = env_get("PATH");
    env_set("PATH", (home.path() / "path-dir").string() + ":" + old_path);
    env_set("CLOUDFLARED_BIN", own.string());
    EXPECT_EQ(find_cloudflared(), own);
    env_set("CLOUDFLARED_BIN", (home.path() / "missing").string());
    EXPECT_EQ(find_cloudflared(), shipped) << "a variable naming no file is passed over";
    fs::remove(shipped);
    EXPECT_EQ(find_cloudflared(), on_path);
    fs::permissions(on_path, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::remove);
    EXPECT_THROW(find_cloudflared(), KeyLookupError) << "only an executable on the PATH counts";
    env_set("PATH", old_path);
}

TEST_F(TunnelTest, StartTwiceSpawnsOnceAndStopTwiceReportsOnce) {
    RunningApp app;
    const auto session = set_pin(app);
    provisioned();
    env_set("CLOUDFLARED_PROTOCOL", "");
    const TunnelStatus first = start_cloudflared();
    const TunnelStatus second = start_cloudflared();
    env_unset("CLOUDFLARED_PROTOCOL");
    EXPECT_TRUE(first.running);
    EXPECT_EQ(first.started_at, second.started_at);
    ASSERT_EQ(wait_for_starts(1).size(), 1u);
    // An empty protocol is passed as it is; the token file's white space is dropped.
    EXPECT_EQ(starts()[0].substr(starts()[0].find(' ') + 1), "tok-abc tunnel run --protocol ");
    const pid_t pid = pid_of(starts()[0]);
    EXPECT_TRUE(alive(pid));

    stop_cloudflared();
    stop_cloudflared();
    EXPECT_FALSE(alive(pid));
    EXPECT_EQ(tunnel_events(app, session),
              (std::vector<Json>{Json{{"running", true}, {"error_kind", nullptr}},
                                 Json{{"running", false}, {"error_kind", nullptr}}}));
    const Json status = j(app.get("/api/tunnel/status", session));
    EXPECT_EQ(status["enabled"], false);
    EXPECT_EQ(status["running"], false);
}

// The daemon holds nothing this process opened: not the dashboard's listening socket, nor a
// connection, so that the port is free again whenever the app ends.
TEST_F(TunnelTest, TheDaemonHoldsNoDescriptorOfTheApp) {
    RunningApp app;
    // A keep-alive connection the server holds open.
    const int connection = testsupport::open_connection(app.port());
    const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ::send(connection, request.data(), request.size(), MSG_NOSIGNAL);
    char answer[256];
    ASSERT_GT(::recv(connection, answer, sizeof answer, 0), 0);
    set_pin(app);
    provisioned();
    ASSERT_TRUE(start_cloudflared().running);
    const pid_t pid = pid_of(wait_for_starts(1).at(0));
    const auto script = std::filesystem::canonical(FAKE_DAEMON);
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        const std::string fd = entry.path().filename().string();
        if (fd == "0" || fd == "1" || fd == "2") continue;
        // The shell keeps its own script open; nothing else may be there.
        EXPECT_EQ(std::filesystem::read_symlink(entry.path()), script) << "descriptor " << fd;
    }
    stop_cloudflared();
    ::close(connection);
}

TEST_F(TunnelTest, ACrashLoopIsRestartedFiveTimesWithGrowingPausesThenLeftDown) {
    testsupport::ManualClock clock(support::utc_now());
    detail::set_tunnel_clock(&clock);
    RunningApp app;
    const auto session = set_pin(app);
    provisioned();
    env_set("FAKE_CLOUDFLARED_MODE", "exit");
    LogCapture logs;
    start_cloudflared();
    const auto t0 = clock.now();
    std::vector<double> start_times = {0.0};
    // The simulated time moves half a second at a time; each new start is noted when seen.
    for (int step = 0; step < 400 && tunnel_status().crash_count == 0; ++step) {
        clock.advance(500ms);
        std::this_thread::sleep_for(15ms);
        while (starts().size() > start_times.size())
            start_times.push_back(std::chrono::duration<double>(clock.now() - t0).count());
    }
    const TunnelStatus st = tunnel_status();
    EXPECT_EQ(st.last_error, "crash loop (6\u00d7 in 60s)");
    EXPECT_EQ(st.crash_count, 6);
    EXPECT_TRUE(st.enabled);
    EXPECT_FALSE(st.running);
    EXPECT_EQ(st.hostname, HOST);
    ASSERT_EQ(starts().size(), 6u) << "the first start and five restarts";
    // Each restart waits 2 s for the next check, then 2, 4, 6, 8 and 10 s.
    const double expected_gaps[] = {4, 6, 8, 10, 12};
    for (size_t i = 1; i < start_times.size(); ++i)
        EXPECT_NEAR(start_times[i] - start_times[i - 1], expected_gaps[i - 1], 2.1) << i;
    for (int attempt = 2; attempt <= 6; ++attempt)
        EXPECT_TRUE(
            logs.contains("restarting cloudflared (attempt " + std::to_string(attempt) + ")"));
    EXPECT_TRUE(logs.contains("cloudflared exited (code=1, ran "));

    clock.advance(120s);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(starts().size(), 6u) << "nothing restarts it after giving up";
    EXPECT_EQ(tunnel_events(app, session),
              (std::vector<Json>{Json{{"running", true}, {"error_kind", nullptr}},
                                 Json{{"running", false}, {"error_kind", "tunnel_down"}}}))
        << "a crash followed by a restart reports nothing";

    // A new start begins afresh.
    env_set("FAKE_CLOUDFLARED_MODE", "stay");
    const TunnelStatus fresh = start_cloudflared();
    EXPECT_TRUE(fresh.running);
    EXPECT_EQ(fresh.crash_count, 0);
    EXPECT_EQ(fresh.last_error, "");
}

TEST_F(TunnelTest, ADaemonStartedRightAfterAStopIsStillWatched) {
    testsupport::ManualClock clock(support::utc_now());
    detail::set_tunnel_clock(&clock);
    RunningApp app;
    set_pin(app);
    provisioned();
    for (int round = 0; round < 3; ++round) {
        start_cloudflared();
        stop_cloudflared();
    }
    start_cloudflared();
    // A daemon stopped at once may not have written its line; the last one standing has.
    ASSERT_TRUE(eventually([&] { return !starts().empty() && alive(pid_of(starts().back())); }));
    const size_t before = starts().size();
    ::kill(pid_of(starts().back()), SIGKILL);
    for (int step = 0; step < 100 && starts().size() <= before; ++step) {
        clock.advance(1s);
        std::this_thread::sleep_for(15ms);
    }
    EXPECT_EQ(starts().size(), before + 1) << "the killed daemon was started again";
    EXPECT_TRUE(tunnel_status().running);
}

TEST_F(TunnelTest, CrashesMinutesApartAreRestartedEveryTime) {
    testsupport::ManualClock clock(support::utc_now());
    detail::set_tunnel_clock(&clock);
    RunningApp app;
    set_pin(app);
    provisioned();
    env_set("FAKE_CLOUDFLARED_MODE", "crash");
    start_cloudflared();
    for (int step = 0; step < 400 && starts().size() < 9; ++step) {
        clock.advance(100s);
        std::this_thread::sleep_for(15ms);
    }
    EXPECT_GE(starts().size(), 9u);
    EXPECT_EQ(tunnel_status().crash_count, 0);
    EXPECT_EQ(tunnel_status().last_error, "cloudflared exited");
}

// ---- in the application ----

TEST_F(TunnelTest, TheServerStartsAnEnabledTunnelAndStopsItAtShutdown) {
    pid_t pid = 0;
    {
        RunningApp app;
        set_pin(app);
    }
    provisioned();
    {
        RunningApp app;
        ASSERT_EQ(wait_for_starts(1).size(), 1u);
        pid = pid_of(starts()[0]);
        EXPECT_TRUE(alive(pid));
    }
    EXPECT_TRUE(eventually([&] { return !alive(pid); }));

    provisioned(false);
    { RunningApp app; }
    EXPECT_EQ(starts().size(), 1u) << "switched off: not started";
}

TEST_F(TunnelTest, TheSwitchTheHostAndTheLoginRulesFollowTheTunnel) {
    RunningApp app;
    const auto session = set_pin(app);
    provisioned(false);
    const http::Headers via_tunnel = {session[0], {"Host", HOST}};

    // Off: the public host is not this server's.
    EXPECT_EQ(app.get("/api/remote-access", via_tunnel).status, 421);
    Json ra = j(app.get("/api/remote-access", session));
    EXPECT_EQ(ra["provisioned"], true);
    EXPECT_EQ(ra["enabled"], false);
    EXPECT_EQ(ra["url"], "https://" + HOST);
    EXPECT_EQ(ra["pin_set"], true);
    EXPECT_EQ(app.send("PUT", "/api/remote-access", R"({})", session).status, 422);

    ra = j(app.send("PUT", "/api/remote-access", R"({"enabled": true})", session));
    EXPECT_EQ(ra["enabled"], true);
    EXPECT_EQ(ra["status"]["running"], true);
    EXPECT_EQ(load_runtime_settings()["remote_access_enabled"], true);
    EXPECT_EQ(app.get("/api/remote-access", via_tunnel).status, 200);

    // A login through the tunnel gets a Secure cookie.
    const auto login = app.send("POST", "/api/auth/login", R"({"pin": "482193"})",
                                {{"Host", HOST}, {"Cf-Connecting-Ip", "203.0.113.7"}});
    ASSERT_EQ(login.status, 200) << login.body;
    EXPECT_NE(login.header("set-cookie").value_or("").find("; Secure"), std::string::npos);
    // This test is not the daemon: the client its header names is not believed, so all its
    // attempts count against its own address (the daemon's requests: login_defence_test).
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(
            app.send("POST", "/api/auth/login", R"({"pin": "000000"})",
                     {{"Host", HOST}, {"Cf-Connecting-Ip", "198.51.100." + std::to_string(i)}})
                .status,
            401);
    const auto rotated = app.send("POST", "/api/auth/login", R"({"pin": "000000"})",
                                  {{"Host", HOST}, {"Cf-Connecting-Ip", "198.51.100.9"}});
    EXPECT_EQ(rotated.status, 429);
    EXPECT_EQ(j(rotated)["detail"], "Too many attempts. Wait a minute, then try again.");

    const auto qr = app.get("/api/remote-access/qr", session);
    EXPECT_EQ(qr.status, 200);
    EXPECT_EQ(qr.header("content-type"), "image/svg+xml");
    EXPECT_EQ(testsupport::decode_qr_svg(qr.body), "https://" + HOST + "/");

    ra = j(app.send("PUT", "/api/remote-access", R"({"enabled": false})", session));
    EXPECT_EQ(ra["enabled"], false);
    EXPECT_EQ(ra["status"]["running"], false);
    EXPECT_EQ(app.get("/api/remote-access", via_tunnel).status, 421);
    const pid_t pid = pid_of(wait_for_starts(1).at(0));
    EXPECT_TRUE(eventually([&] { return !alive(pid); }));
}

} // namespace
