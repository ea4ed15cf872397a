#include "paths.h"

#include "constants.h"
#include "support/env.h"
#include "support/files.h"
#include "support/logging.h"

#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#ifndef NIMBAL_SOURCE_ROOT
#define NIMBAL_SOURCE_ROOT "."
#endif

using namespace support;

namespace backend {
namespace {

Logger log_("backend.paths");

std::mutex g_root_mutex;
std::optional<fs::path> g_root_override;

bool looks_like_install_root(const fs::path& dir) {
    std::error_code ec;
    return fs::is_directory(dir / "backend" / "_defaults", ec) &&
           fs::is_directory(dir / "frontend", ec);
}

fs::path detect_install_root() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        for (fs::path dir = exe.parent_path(); !dir.empty(); dir = dir.parent_path()) {
            if (looks_like_install_root(dir)) return dir;
            if (dir == dir.root_path()) break;
        }
    }
    return fs::path(NIMBAL_SOURCE_ROOT);
}

fs::path make_absolute_resolved(const fs::path& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    if (ec) abs = p;
    fs::path resolved = fs::weakly_canonical(abs, ec);
    return ec ? abs.lexically_normal() : resolved;
}

} // namespace

Platform current_platform() {
#if defined(__APPLE__)
    return Platform::MacOS;
#elif defined(_WIN32)
    return Platform::Windows;
#else
    return Platform::Linux;
#endif
}

fs::path user_home() {
    const std::string home = env_get(std::string("HOME"));
    if (!home.empty()) return fs::path(home);
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return fs::path(pw->pw_dir);
    return fs::path("/");
}

fs::path expand_user(const std::string& path) {
    if (path.empty() || path[0] != '~') return fs::path(path);
    if (path.size() == 1) return user_home();
    if (path[1] == '/') return user_home() / path.substr(2);
    // "~name/…": another user's home
    const auto slash = path.find('/');
    const std::string user =
        path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    if (const passwd* pw = getpwnam(user.c_str()); pw && pw->pw_dir) {
        fs::path base(pw->pw_dir);
        return slash == std::string::npos ? base : base / path.substr(slash + 1);
    }
    return fs::path(path);
}

fs::path detail::platform_default_home(Platform platform, const fs::path& home,
                                       const std::string& local_app_data) {
    switch (platform) {
    case Platform::MacOS:
        return home / "Library" / "Application Support" / APP_NAME;
    case Platform::Windows: {
        fs::path base =
            local_app_data.empty() ? home / "AppData" / "Local" : fs::path(local_app_data);
        return base / APP_NAME;
    }
    case Platform::Linux:
        break;
    }
    return home / (std::string(".") + APP_SLUG);
}

fs::path install_root() {
    std::lock_guard lock(g_root_mutex);
    if (g_root_override) return *g_root_override;
    static const fs::path detected = detect_install_root();
    return detected;
}

void override_install_root_for_testing(std::optional<fs::path> root) {
    std::lock_guard lock(g_root_mutex);
    g_root_override = std::move(root);
}

fs::path app_home() {
    std::string chosen = env_get(APP_HOME_ENV);
    if (chosen.empty()) chosen = env_get(LEGACY_APP_HOME_ENV);
    if (!chosen.empty()) return make_absolute_resolved(expand_user(chosen));

    std::error_code ec;
    const fs::path root = install_root();
    if (fs::exists(root / "config" / "accounts.yaml", ec)) return root;

    const fs::path legacy = user_home() / (std::string(".") + APP_SLUG);
    if (fs::is_directory(legacy, ec)) return legacy;

    return detail::platform_default_home(current_platform(), user_home(), env_get("LOCALAPPDATA"));
}

fs::path config_dir() {
    return app_home() / "config";
}
fs::path voice_dir() {
    return config_dir() / "voice";
}
fs::path credentials_dir() {
    return app_home() / "credentials";
}
fs::path data_dir() {
    return app_home() / "data";
}
fs::path settings_path() {
    return app_home() / "settings.json";
}
fs::path env_path() {
    return app_home() / ".env";
}

void bootstrap_app_home() {
    const fs::path home = app_home();
    // logs/ is made here too, so that the tunnel daemon's log never lands in a folder made
    // with the process's umask.
    for (const fs::path& dir : {home, home / "config", home / "config" / "voice",
                                home / "credentials", home / "data", home / "logs"})
        create_private_directories(dir); // throws on failure; an existing directory is fine

    const fs::path defaults = install_root() / "backend" / "_defaults";
    for (const char* name : {"accounts.yaml", "labels.yaml"}) {
        const fs::path target = home / "config" / name;
        if (fs::exists(target)) continue;
        const auto seed = read_file(defaults / name);
        if (!seed) continue;
        atomic_create_file(target, *seed, fs::perms(0600)); // never over a file made meanwhile
    }
    tighten_app_home();
}

void tighten_app_home() {
    const fs::path home = app_home();
    std::error_code ec;
    // A checkout that is its own app home keeps the modes of its tree; only the product's
    // folders and files in it are made private.
    const bool checkout = fs::equivalent(home, install_root(), ec);
    int changed = checkout ? 0 : remove_group_and_other_access(home, false);
    // The updater's folders hold release code, whose files keep their modes.
    const std::pair<const char*, bool> entries[] = {
        {"config", true}, {"credentials", true}, {"data", true},
        {"logs", true},   {"bin", true},         {"settings.json", false},
        {".env", false},  {".updates", false},   {".backups", false},
    };
    for (const auto& [name, recursive] : entries)
        changed += remove_group_and_other_access(home / name, recursive);
    if (changed > 0)
        log_.info("made {} entries of the app home {} readable by their owner only", changed,
                  home.string());
}

} // namespace backend
