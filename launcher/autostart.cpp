#include "autostart.h"

#include "constants.h"
#include "support/env.h"
#include "support/files.h"
#include "support/html.h"
#include "support/logging.h"
#include "support/subprocess.h"
#include "web/schemas.h"

#include <unistd.h>

#include <chrono>
#include <system_error>

namespace launcher {
namespace {

support::Logger log_("launcher.autostart");

constexpr const char* RUN_KEY = R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Run)";
constexpr const char* DESKTOP_FILE = "nimbal-email.desktop";
constexpr auto REG_TIMEOUT = std::chrono::seconds(10);

std::string running_executable() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : self.string();
}

// A value of the desktop entry's Exec key: quoted, with the characters the format reserves
// inside quotes escaped, and % doubled (it starts a field code).
std::string exec_quoted(const std::string& path) {
    std::string out = "\"";
    // Quoting escapes with one backslash; the file's own string escaping doubles each one.
    for (const char c : path) {
        if (c == '\\')
            out += R"(\\\)"; // three, and the character itself: four
        else if (c == '"' || c == '`' || c == '$')
            out += R"(\\)";
        else if (c == '%')
            out += '%';
        out += c;
    }
    return out + "\"";
}

} // namespace

std::string detail::launch_agent_plist(const std::string& executable) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n"
           "<dict>\n"
           "  <key>Label</key>\n"
           "  <string>" +
           support::html_escape(backend::BUNDLE_ID, false) +
           "</string>\n"
           "  <key>ProgramArguments</key>\n"
           "  <array>\n"
           "    <string>" +
           support::html_escape(executable, false) +
           "</string>\n"
           "  </array>\n"
           "  <key>RunAtLoad</key>\n"
           "  <true/>\n"
           "  <key>KeepAlive</key>\n"
           "  <dict>\n"
           "    <key>SuccessfulExit</key>\n"
           "    <false/>\n"
           "  </dict>\n"
           "</dict>\n"
           "</plist>\n";
}

std::string detail::desktop_entry(const std::string& executable) {
    return std::string("[Desktop Entry]\n"
                       "Type=Application\n"
                       "Name=") +
           backend::APP_NAME +
           "\n"
           "Comment=Triage Gmail on this computer\n"
           "Exec=" +
           exec_quoted(executable) +
           "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

std::vector<std::string> detail::windows_query_argv() {
    return {"reg", "query", RUN_KEY, "/v", backend::APP_NAME};
}

std::vector<std::string> detail::windows_enable_argv(const std::string& executable) {
    return {"reg",
            "add",
            RUN_KEY,
            "/v",
            backend::APP_NAME,
            "/t",
            "REG_SZ",
            "/d",
            "\"" + executable + "\"",
            "/f"};
}

std::vector<std::string> detail::windows_disable_argv() {
    return {"reg", "delete", RUN_KEY, "/v", backend::APP_NAME, "/f"};
}

AutostartPlace autostart_place() {
    AutostartPlace place;
    place.platform = backend::current_platform();
    place.home = support::env_get("HOME");
    const std::string xdg = support::env_get("XDG_CONFIG_HOME");
    place.config_home = !xdg.empty() && std::filesystem::path(xdg).is_absolute()
                            ? std::filesystem::path(xdg)
                            : place.home / ".config";
    place.executable = running_executable();
    return place;
}

std::filesystem::path Autostart::file() const {
    switch (place_.platform) {
    case backend::Platform::MacOS:
        return place_.home / "Library" / "LaunchAgents" /
               (std::string(backend::BUNDLE_ID) + ".plist");
    case backend::Platform::Linux:
        return place_.config_home / "autostart" / DESKTOP_FILE;
    case backend::Platform::Windows:
        break;
    }
    return {};
}

bool Autostart::is_enabled() const {
    try {
        if (place_.platform == backend::Platform::Windows)
            return support::run_command(detail::windows_query_argv(), REG_TIMEOUT).exit_code == 0;
        std::error_code ec;
        return std::filesystem::is_regular_file(file(), ec);
    } catch (const std::exception& e) {
        log_.warning("cannot tell whether the program runs at login: {}", e.what());
        return false;
    }
}

bool Autostart::enable() const {
    if (place_.executable.empty())
        throw std::runtime_error("The program's own path is unknown: cannot register it.");
    switch (place_.platform) {
    case backend::Platform::Windows: {
        const auto r =
            support::run_command(detail::windows_enable_argv(place_.executable), REG_TIMEOUT);
        if (r.exit_code != 0) throw std::runtime_error("reg add failed: " + r.err);
        return true;
    }
    case backend::Platform::MacOS:
        std::filesystem::create_directories(file().parent_path());
        support::atomic_write_file(file(), detail::launch_agent_plist(place_.executable));
        return true;
    case backend::Platform::Linux:
        std::filesystem::create_directories(file().parent_path());
        support::atomic_write_file(file(), detail::desktop_entry(place_.executable));
        return true;
    }
    return false;
}

bool Autostart::disable() const {
    if (place_.platform == backend::Platform::Windows) {
        support::run_command(detail::windows_disable_argv(),
                             REG_TIMEOUT); // a missing value is fine
        return true;
    }
    std::error_code ec;
    std::filesystem::remove(file(), ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        throw std::runtime_error("Cannot remove " + file().string() + ": " + ec.message());
    return true;
}

void register_autostart_routes(backend::web::App& app, AutostartPlace place,
                               std::function<void()> changed) {
    const Autostart autostart(std::move(place));
    const auto state = [autostart] {
        return nlohmann::ordered_json{{"enabled", autostart.is_enabled()}};
    };
    app.route("GET", "/api/autostart",
              [state](backend::web::Request&, backend::web::RequestContext&) {
                  return backend::web::Response::json(state());
              });
    app.route(
        "PUT", "/api/autostart",
        [autostart, state, changed](backend::web::Request& req, backend::web::RequestContext&) {
            backend::web::BodyReader body(req);
            if (!body.has("enabled")) body.add_problem("enabled", "Field required", "missing");
            const bool enabled = body.boolean("enabled", false);
            body.finish();
            try {
                enabled ? autostart.enable() : autostart.disable();
            } catch (const std::exception& e) {
                throw backend::web::HttpError(
                    500, std::string("Run at login could not be changed: ") + e.what());
            }
            if (changed) changed();
            return backend::web::Response::json(state());
        },
        backend::web::RouteOptions{.body = backend::web::BodyKind::Json});
}

} // namespace launcher
