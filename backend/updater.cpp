// The updater's shared state (the caches of a found release, what a check is doing, the test
// overrides), the build kind and the folders, and the six-hourly job.
#include "updater.h"
#include "constants.h"
#include "paths.h"
#include "support/logging.h"
#include "support/timeutil.h"
#include "updater_internal.h"

#include <mutex>

namespace backend {
namespace fs = std::filesystem;

namespace {

support::Logger log_("backend.updater");

std::mutex g_mutex; // guards the test overrides and the activity record
std::optional<bool> g_frozen_override;
// Two levels: the outer one empty means no override, the inner one empty means a test chose a
// platform without an installer.
std::optional<std::optional<std::string>> g_platform_override;
std::optional<std::string> g_version_override;
std::function<void(const fs::path&)> g_opener_override;
std::function<void()> g_exit_override;
std::vector<std::pair<std::string, std::string>> g_runner_env_override;
UpdateActivity g_activity;
// Held for a whole check and taken before g_mutex, which is held only briefly inside it.
std::mutex g_check_mutex; // one check at a time

// The caches are single references replaced whole.
std::shared_ptr<const UpdateInfo> g_staged;
std::shared_ptr<const UpdateInfo> g_native;
std::mutex g_cache_mutex;

// Nothing in `info` empties the slot. Callers must not hold g_mutex; the two locks are never
// nested here.
void set_cache(std::shared_ptr<const UpdateInfo>& slot, std::optional<UpdateInfo> info) {
    std::lock_guard lock(g_cache_mutex);
    slot = info ? std::make_shared<const UpdateInfo>(std::move(*info)) : nullptr;
}

// Hands out a copy made under the lock, so a later set_cache does not affect the caller. The slot
// comes by reference so that it is first read once the lock is held.
std::optional<UpdateInfo> get_cache(const std::shared_ptr<const UpdateInfo>& slot) {
    std::lock_guard lock(g_cache_mutex);
    if (!slot) return std::nullopt;
    return *slot;
}

void record_check_end() {
    std::lock_guard lock(g_mutex);
    g_activity.last_checked_at = support::iso_format_utc(support::utc_now());
}

} // namespace

namespace updater_internal {

// Fractions of a millisecond are cut off: 10.0 gives 10000, 0.0005 gives 0.
std::chrono::milliseconds ms(double seconds) {
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

std::string running_version() {
    std::lock_guard lock(g_mutex);
    return g_version_override.value_or(VERSION);
}

// A string comes back without JSON quotes, null as "", and other values as their JSON text, so 5
// gives "5".
std::string as_text(const nlohmann::json& v) {
    if (v.is_null()) return "";
    if (v.is_string()) return v.get<std::string>();
    return v.dump();
}

// A shorter or empty body comes back whole; `n` counts bytes, not characters.
std::string head(const std::string& body, size_t n) {
    return body.substr(0, n);
}

// The latest error replaces the one before it and stays until the next run_update_check clears it.
// Takes g_mutex, which is not recursive, so a caller must not hold it.
void note_error(const std::string& error) {
    std::lock_guard lock(g_mutex);
    g_activity.last_error = error;
}

void store_native_update(std::optional<UpdateInfo> info) {
    set_cache(g_native, std::move(info));
}

// Returns a copy so that the caller runs it after the lock is released; a callback that used the
// updater's state under g_mutex would deadlock.
std::function<void(const fs::path&)> installer_opener_override() {
    std::lock_guard lock(g_mutex);
    return g_opener_override;
}

std::function<void()> exit_override() {
    std::lock_guard lock(g_mutex);
    return g_exit_override;
}

std::vector<std::pair<std::string, std::string>> runner_env_override() {
    std::lock_guard lock(g_mutex);
    return g_runner_env_override;
}

} // namespace updater_internal

using namespace updater_internal;

bool is_frozen() {
    {
        std::lock_guard lock(g_mutex);
        if (g_frozen_override) return *g_frozen_override;
    }
    // A checkout has its build files at the install root; an installed package does not.
    std::error_code ec;
    // An error while looking also reads as "not there", and so as a packaged build.
    return !fs::exists(install_root() / "CMakeLists.txt", ec);
}

std::optional<std::string> release_platform() {
    {
        std::lock_guard lock(g_mutex);
        if (g_platform_override) return *g_platform_override;
    }
    switch (current_platform()) {
    case Platform::MacOS:
        return "macos";
    case Platform::Windows:
        return "windows";
    default:
        return std::nullopt;
    }
}

fs::path updates_dir() {
    return app_home() / ".updates";
}

fs::path backups_dir() {
    return app_home() / ".backups";
}

// For version 1.4.0 this is .updates/v1.4.0, the folder stage_update derives from an archive named
// v1.4.0.tar.gz.
fs::path staged_path_for(const std::string& version) {
    return updates_dir() / ("v" + version);
}

std::optional<UpdateInfo> cached_staged_update() {
    return get_cache(g_staged);
}

std::optional<UpdateInfo> cached_native_update() {
    return get_cache(g_native);
}

// Check, download and stage in turn, each step ending the run quietly if it yields nothing.
// g_staged changes only once a tree is in place, so a run that fails or finds nothing leaves an
// earlier entry as it was.
void poll_and_stage() noexcept {
    try {
        const auto info = check_for_updates();
        if (!info) return;
        log_.info("update available: {} (currently running {})", info->version, running_version());
        const fs::path staged = staged_path_for(info->version);
        std::error_code ec;
        // The cache lives in memory but the tree on disk outlasts a restart, so a tree found here
        // fills the cache without another download.
        if (fs::is_regular_file(staged / "backend" / BACKEND_MARKER, ec)) {
            set_cache(g_staged, info);
            log_.info("update {} already staged at {}", info->version, staged.string());
            return;
        }
        const auto tarball = download_update(*info);
        if (!tarball) return;
        if (!stage_update(*tarball)) return;
        set_cache(g_staged, info);
        log_.info("update {} staged and ready", info->version);
    } catch (const std::exception& e) {
        log_.error("update check failed: {}", e.what());
        note_error(std::string("The update check failed: ") + e.what());
    }
}

// A second caller waits for the running check and then makes a full one of its own. g_mutex is
// released before the poll, because note_error and running_version lock it themselves.
void run_update_check() noexcept {
    std::lock_guard check(g_check_mutex);
    {
        std::lock_guard lock(g_mutex);
        g_activity.checking = true;
        g_activity.last_error.clear();
    }
    if (is_frozen())
        poll_native();
    else
        poll_and_stage();
    // Locks g_mutex itself, so it has to come before the lock below. The time is set before
    // `checking` goes false, and after failed checks as well.
    record_check_end();
    std::lock_guard lock(g_mutex);
    g_activity.checking = false;
}

UpdateActivity update_activity() {
    UpdateActivity a;
    {
        std::lock_guard lock(g_mutex);
        a = g_activity;
    }
    // Asked for after g_mutex is released; progress is not kept in g_activity but read fresh at
    // each call.
    a.progress = download_progress();
    return a;
}

namespace detail {

// `platform` counts only when `frozen` is given. With true and no platform, release_platform
// returns nothing; with no `frozen`, both go back to the real values.
void set_build_for_testing(std::optional<bool> frozen, std::optional<std::string> platform) {
    std::lock_guard lock(g_mutex);
    g_frozen_override = frozen;
    if (frozen)
        g_platform_override = platform;
    else
        g_platform_override.reset();
}

void set_installer_opener_for_testing(std::function<void(const fs::path&)> opener) {
    std::lock_guard lock(g_mutex);
    g_opener_override = std::move(opener);
}

void set_running_version_for_testing(std::optional<std::string> version) {
    std::lock_guard lock(g_mutex);
    g_version_override = std::move(version);
}

void set_runner_env_for_testing(std::vector<std::pair<std::string, std::string>> env) {
    std::lock_guard lock(g_mutex);
    g_runner_env_override = std::move(env);
}

void set_exit_for_testing(std::function<void()> exit) {
    std::lock_guard lock(g_mutex);
    g_exit_override = std::move(exit);
}

// The caches are emptied before g_mutex is taken, since set_cache uses its own lock.
void reset_updater_state() {
    set_cache(g_staged, std::nullopt);
    set_cache(g_native, std::nullopt);
    std::lock_guard lock(g_mutex);
    g_activity = UpdateActivity{};
    g_frozen_override.reset();
    g_platform_override.reset();
    g_version_override.reset();
    g_opener_override = nullptr;
    g_exit_override = nullptr;
    g_runner_env_override.clear();
}

} // namespace detail

} // namespace backend
