#pragma once
// Run at login: the program registers itself with the operating system so that it starts when
// the user logs in, or removes that registration. A per-user LaunchAgent on macOS, a per-user
// Run value on Windows, an XDG autostart entry on Linux. The registered command is the running
// executable's absolute path, without arguments.
#include "paths.h"
#include "web/app.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace launcher {

// Where and for which program the registration is made.
struct AutostartPlace {
    backend::Platform platform = backend::Platform::Linux;
    std::filesystem::path home;        // the user's home
    std::filesystem::path config_home; // Linux: $XDG_CONFIG_HOME, else ~/.config
    std::string executable;            // absolute path of the program
};

// This process's: the running platform, its home and its own executable.
AutostartPlace autostart_place();

class Autostart {
  public:
    explicit Autostart(AutostartPlace place) : place_(std::move(place)) {}
    // Never throws.
    bool is_enabled() const;
    // True when a registration was written; errors (a folder that cannot be written) propagate.
    bool enable() const;
    // True also when nothing was registered; a registration that cannot be removed throws.
    bool disable() const;
    // The file of the registration (macOS, Linux); empty on Windows.
    std::filesystem::path file() const;

  private:
    AutostartPlace place_;
};

// GET /api/autostart and PUT /api/autostart {"enabled": bool}: the state, after the change.
// `changed` runs after each switch (the tray's check mark follows it).
void register_autostart_routes(backend::web::App& app, AutostartPlace place,
                               std::function<void()> changed = {});

namespace detail {
std::string launch_agent_plist(const std::string& executable);
std::string desktop_entry(const std::string& executable);
// reg.exe argument vectors for the Run value of the current user.
std::vector<std::string> windows_query_argv();
std::vector<std::string> windows_enable_argv(const std::string& executable);
std::vector<std::string> windows_disable_argv();
} // namespace detail

} // namespace launcher
