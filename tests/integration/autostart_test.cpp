// Run at login on each system, in a temporary home: the files the real parsers accept, the
// exact reg.exe commands, the round trip, and the route that drives it.
#include "autostart.h"

#include "support/app_home.h"
#include "support/files.h"
#include "support/subprocess.h"
#include "web/app.h"

#include <gtest/gtest.h>

#include <future>

using namespace launcher;
using backend::Platform;
using Json = nlohmann::json;

namespace {

// A path with the characters the formats must escape.
const std::string EXE = "/opt/Nimbal & Co/bin/nimbal \"mail\" $HOME 100%\\x";

struct TempHome {
    TempHome() : dir(testsupport::make_temp_dir("nimbal-autostart")) {}
    ~TempHome() { std::filesystem::remove_all(dir); }
    AutostartPlace place(Platform platform) const {
        return {platform, dir / "home", dir / "home" / ".config", EXE};
    }
    std::filesystem::path dir;
};

std::string run(const std::vector<std::string>& argv) {
    const auto r = support::run_command(argv, std::chrono::seconds(20));
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return r.out;
}

} // namespace

TEST(Autostart, TheLaunchAgentIsAPropertyListLaunchdReads) {
    TempHome home;
    const Autostart agent(home.place(Platform::MacOS));
    EXPECT_FALSE(agent.is_enabled());
    EXPECT_TRUE(agent.enable());
    EXPECT_TRUE(agent.is_enabled());
    EXPECT_EQ(agent.file(), home.dir / "home/Library/LaunchAgents/com.nimbalemail.app.plist");
    const std::string parsed = run({"python3", "-c",
                                    "import json, plistlib, sys\n"
                                    "with open(sys.argv[1], 'rb') as f: d = plistlib.load(f)\n"
                                    "print(json.dumps([list(d.keys()), d]))",
                                    agent.file().string()});
    const Json j = Json::parse(parsed);
    EXPECT_EQ(j[0], Json::array({"Label", "ProgramArguments", "RunAtLoad", "KeepAlive"}));
    EXPECT_EQ(j[1]["Label"], "com.nimbalemail.app");
    EXPECT_EQ(j[1]["ProgramArguments"], Json::array({EXE}));
    EXPECT_EQ(j[1]["RunAtLoad"], true);
    EXPECT_EQ(j[1]["KeepAlive"], (Json{{"SuccessfulExit", false}}));

    // A file written by hand counts too; disabling twice is fine.
    support::atomic_write_file(agent.file(), "not a plist");
    EXPECT_TRUE(agent.is_enabled());
    EXPECT_TRUE(agent.disable());
    EXPECT_TRUE(agent.disable());
    EXPECT_FALSE(agent.is_enabled());
}

TEST(Autostart, TheLinuxEntryIsAValidDesktopFileThatRunsThisProgram) {
    TempHome home;
    const Autostart entry(home.place(Platform::Linux));
    EXPECT_FALSE(entry.is_enabled());
    EXPECT_TRUE(entry.enable());
    EXPECT_TRUE(entry.is_enabled());
    EXPECT_EQ(entry.file(), home.dir / "home/.config/autostart/nimbal-email.desktop");
    const auto check = support::run_command({"desktop-file-validate", entry.file().string()},
                                            std::chrono::seconds(20));
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
    EXPECT_EQ(check.out + check.err, "") << "no warnings either";
    // The Exec line, unquoted as the desktop entry format says, is the path itself.
    const std::string exec = run({"python3", "-c", R"(
import sys
for line in open(sys.argv[1], encoding='utf-8'):
    if not line.startswith('Exec='):
        continue
    v = line[5:].rstrip('\n').replace('\\\\', '\\')   # the string-type escape of a backslash
    assert v[0] == '"' and v[-1] == '"'
    out, i, body = '', 0, v[1:-1]
    while i < len(body):                              # the quoting rule of an argument
        if body[i] == '\\' and i + 1 < len(body) and body[i + 1] in '"`$\\':
            i += 1
        out += body[i]
        i += 1
    print(out.replace('%%', '%'), end='')
)",
                                  entry.file().string()});
    EXPECT_EQ(exec, EXE);
    EXPECT_TRUE(entry.disable());
    EXPECT_TRUE(entry.disable());
    EXPECT_FALSE(entry.is_enabled());
    EXPECT_TRUE(std::filesystem::is_directory(home.dir / "home/.config/autostart"));
}

TEST(Autostart, TheWindowsRunValueIsWrittenByTheseCommands) {
    const std::string key = R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Run)";
    EXPECT_EQ(detail::windows_query_argv(),
              (std::vector<std::string>{"reg", "query", key, "/v", "Nimbal Email"}));
    EXPECT_EQ(
        detail::windows_enable_argv(R"(C:\Program Files\Nimbal Email\nimbal-email.exe)"),
        (std::vector<std::string>{"reg", "add", key, "/v", "Nimbal Email", "/t", "REG_SZ", "/d",
                                  R"("C:\Program Files\Nimbal Email\nimbal-email.exe")", "/f"}));
    EXPECT_EQ(detail::windows_disable_argv(),
              (std::vector<std::string>{"reg", "delete", key, "/v", "Nimbal Email", "/f"}));
}

TEST(Autostart, TheRouteAnswersTheStateAfterEachChange) {
    TempHome home;
    testsupport::TempAppHome app_home;
    backend::web::App app("t", "0");
    register_autostart_routes(app, home.place(Platform::Linux));
    const auto call = [&](const std::string& method, const std::string& body) {
        backend::web::Request req;
        req.method = method;
        req.path = "/api/autostart";
        req.headers = {{"Host", "127.0.0.1:8000"}, {"Content-Type", "application/json"}};
        req.body = body;
        std::promise<backend::web::Response> answer;
        auto future = answer.get_future();
        app.handle(std::move(req), [&answer](backend::web::Response r, std::function<void()>) {
            answer.set_value(std::move(r));
        });
        return future.get();
    };
    EXPECT_EQ(Json::parse(call("GET", "").body), (Json{{"enabled", false}}));
    const auto on = call("PUT", R"({"enabled": true})");
    EXPECT_EQ(on.status, 200);
    EXPECT_EQ(Json::parse(on.body), (Json{{"enabled", true}}));
    EXPECT_TRUE(std::filesystem::exists(home.dir / "home/.config/autostart/nimbal-email.desktop"));
    EXPECT_EQ(Json::parse(call("PUT", R"({"enabled": false})").body), (Json{{"enabled", false}}));
    EXPECT_EQ(call("PUT", "{}").status, 422);
    EXPECT_EQ(call("PUT", R"({"enabled": "maybe"})").status, 422);
}
