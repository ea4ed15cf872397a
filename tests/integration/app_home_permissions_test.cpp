// The app home is its owner's alone: under a umask that leaves new files readable by everyone,
// a fresh home and everything a whole run writes in it (settings, the registry, the client
// file and token, both databases with their -wal and -shm files, the sweeps' locks, the tunnel
// daemon's log) are 0700 folders and 0600 files.
#include "runtime_settings.h"
#include "sandbox/gmail_emulator.h"
#include "setup_wizard.h"
#include "support/app_home.h"
#include "support/background.h"
#include "support/env.h"
#include "support/files.h"
#include "support/helpers.h"
#include "support/running_app.h"
#include "tunnel.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace backend;
using namespace support;
using testsupport::RunningApp;
using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

class LaxUmask {
  public:
    LaxUmask() : saved_(::umask(022)) {}
    ~LaxUmask() { ::umask(saved_); }

  private:
    mode_t saved_;
};

// Every entry at or below `root` that its group or others may use, with its mode.
std::vector<std::string> open_to_others(const fs::path& root) {
    std::vector<std::string> out;
    auto check = [&](const fs::path& p) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) == 0 && (st.st_mode & 077) != 0)
            out.push_back(p.string() + " " + std::to_string(st.st_mode & 0777));
    };
    check(root);
    for (const auto& entry : fs::recursive_directory_iterator(root))
        check(entry.path());
    return out;
}

} // namespace

TEST(PrivateAppHome, AWholeRunWritesNothingOthersCanRead) {
    testsupport::TempAppHome base;
    LaxUmask lax;
    const fs::path home = base / "fresh" / "home";
    env_set("NIMBAL_EMAIL_HOME", home.string());
    sandbox::GmailEmulator gmail;
    gmail.start();
    env_set("NIMBAL_EMAIL_GMAIL_API_URL", gmail.base_url());
    const testsupport::ClosedPort no_ntfy;
    env_set("CLOUDFLARED_BIN", std::string(NIMBAL_SOURCE_ROOT) + "/tests/fakes/fake-cloudflared");
    {
        RunningApp app; // the databases, telemetry's store
        auto ok = [](const http::Response& r) { EXPECT_LT(r.status, 300) << r.body; };
        ok(app.send("POST", "/api/setup/telemetry", R"({"events": false, "crashes": false})"));
        ok(app.send("POST", "/api/accounts",
                    Json{{"name", "work"},
                         {"email", gmail.email()},
                         {"enabled", true},
                         {"classifier", "heuristic"}}
                        .dump()));
        const std::string boundary = "----nimbalperm";
        ok(app.send("POST", "/api/setup/upload-client-secret",
                    "--" + boundary +
                        "\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nwork\r\n" + "--" +
                        boundary +
                        "\r\nContent-Disposition: form-data; name=\"file\"; "
                        "filename=\"client_secret.json\"\r\n\r\n" +
                        gmail.client_secret_json().dump() + "\r\n--" + boundary + "--\r\n",
                    {{"Content-Type", "multipart/form-data; boundary=" + boundary}}));
        const auto started = app.send("POST", "/api/setup/start-oauth", R"({"name": "work"})");
        const auto consent = http::perform({.url = Json::parse(started.body)["auth_url"]});
        ok(http::perform({.url = consent.header("Location").value_or("")}));
        detail::wait_for_oauth_attempts(); // the token
        save_runtime_settings(
            {{"ntfy_topic", "nimbal-email-private01"}, {"ntfy_base_url", no_ntfy.url()}});
        ok(app.send("POST", "/api/setup/complete")); // the first briefing and the sweeps
        BackgroundTasks::wait_idle();
        const auto pin = app.send("POST", "/api/setup/access-pin", R"({"pin": "4821"})");
        ok(pin);
        atomic_write_file(tunnel_token_path(), "tok-private\n", fs::perms(0600));
        EXPECT_TRUE(start_cloudflared().running); // its log
        stop_cloudflared();

        for (const char* file :
             {"settings.json", "config/accounts.yaml", "config/labels.yaml",
              "credentials/work/client_secret.json", "credentials/work/token.json",
              "data/sorvane.db", "data/sorvane.db-wal", "data/sorvane.db-shm", "data/metrics.db",
              "data/metrics.db-wal", "data/metrics.db-shm", "data/backlog-locks",
              "logs/cloudflared.log"})
            EXPECT_TRUE(fs::exists(home / file)) << file << " was written";
        EXPECT_EQ(open_to_others(base / "fresh"), std::vector<std::string>{});
    }
    env_unset("CLOUDFLARED_BIN");
    env_unset("NIMBAL_EMAIL_GMAIL_API_URL");
    gmail.stop();
}
