// Applying a staged release: the hand-over to scripts/updater_runner now or at the next start
// (the pending record), and the end of this process that frees the port for the runner.
#include "constants.h"
#include "errors.h"
#include "paths.h"
#include "runtime_settings.h"
#include "support/files.h"
#include "support/logging.h"
#include "support/subprocess.h"
#include "updater.h"
#include "updater_internal.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace backend {
namespace fs = std::filesystem;
using namespace updater_internal;

namespace {

support::Logger log_("backend.updater");

// The CMake build folder this executable was built in, when it builds the install root (a
// source install), so that the runner rebuilds what it replaced.
std::optional<fs::path> build_dir_of_this_executable() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    for (fs::path dir = exe.parent_path(); !dir.empty() && dir != dir.root_path();
         dir = dir.parent_path()) {
        const auto cache = support::read_file(dir / "CMakeCache.txt");
        if (!cache) continue;
        const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
        const size_t at = cache->find(key);
        if (at == std::string::npos) return std::nullopt;
        const size_t end = cache->find('\n', at);
        const fs::path source = cache->substr(at + key.size(), end - at - key.size());
        if (fs::equivalent(source, install_root(), ec)) return dir;
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace

bool is_version_controlled_checkout() {
    std::error_code ec;
    return fs::exists(install_root() / ".git", ec);
}

std::string checkout_refusal() {
    return "This copy of Nimbal Email is a git checkout (" + install_root().string() +
           "); update it with git instead.";
}

void apply_update_now(const fs::path& staged_dir, int port) {
    // A working copy of the repository is updated with git; swapping its trees would bury the
    // developer's changes in a backup.
    if (is_version_controlled_checkout()) throw UpdateRefused(checkout_refusal());
    // The runner waits for this very port to be free before it touches a file; without it the
    // runner would refuse to start after this process has gone.
    if (port < 1 || port > 65535)
        throw std::invalid_argument("apply_update_now: no port to hand to the runner (" +
                                    std::to_string(port) + ")");
    const fs::path runner = install_root() / "scripts" / "updater_runner";
    std::error_code ec;
    if (!fs::is_regular_file(runner, ec))
        throw KeyLookupError("updater_runner not found at " + runner.string());
    fs::create_directories(updates_dir());
    const fs::path log =
        updates_dir() / ("runner-" + std::to_string(static_cast<long>(::getpid())) + ".log");
    std::vector<std::pair<std::string, std::string>> env = {
        {"NIMBAL_INSTALL_ROOT", install_root().string()},
        {"NIMBAL_APP_HOME", app_home().string()},
        {"NIMBAL_SERVER_PID", std::to_string(static_cast<long>(::getpid()))},
        {"NIMBAL_HOST", "127.0.0.1"},
        {"NIMBAL_PORT", std::to_string(port)},
    };
    if (const auto build = build_dir_of_this_executable())
        env.emplace_back("NIMBAL_BUILD_DIR", build->string());
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && exe.filename() == APP_SLUG) env.emplace_back("NIMBAL_RESTART", exe.string());
    for (const auto& [k, v] : runner_env_override()) {
        std::erase_if(env, [&k](const auto& e) { return e.first == k; });
        env.emplace_back(k, v);
    }
    try {
        // The runner is run by the shell, so a tree unpacked without its executable bit
        // still updates.
        const pid_t pid = support::spawn_process(
            {"/bin/sh", runner.string(), staged_dir.string()},
            support::SpawnOptions{.output = log, .new_session = true, .env = env});
        log_.info("apply_update_now: runner spawned (pid={}, log={})", pid, log.string());
    } catch (const std::exception& e) {
        log_.error("apply_update_now: failed to spawn runner: {} (log={})", e.what(), log.string());
        throw;
    }
    // What the user had left for the next start is superseded by what is installed now: kept,
    // the restarted application would install that older tree over this one. The runner
    // cannot restart the application before this process has ended, so this comes in time.
    if (const auto pending = get_pending_update()) {
        log_.info("apply_update_now: clearing pending_update of {}",
                  as_text(pending->value("staged_dir", nlohmann::json())));
        clear_pending_update();
    }
}

void apply_update_on_next_restart(const fs::path& staged_dir) {
    if (is_version_controlled_checkout()) throw UpdateRefused(checkout_refusal());
    std::string version = staged_dir.filename().string();
    version.erase(0, version.find_first_not_of('v') == std::string::npos
                         ? version.size()
                         : version.find_first_not_of('v'));
    save_runtime_settings(
        {{"pending_update", {{"staged_dir", staged_dir.string()}, {"version", version}}}});
    log_.info("apply_update_on_next_restart: flagged {}", staged_dir.string());
}

std::optional<nlohmann::json> get_pending_update() {
    const auto v = load_runtime_settings()["pending_update"];
    if (!v.is_object() || v.empty()) return std::nullopt;
    return nlohmann::json(v);
}

void clear_pending_update() {
    save_runtime_settings({{"pending_update", nullptr}});
}

void exit_for_update() {
    const auto exit = exit_override();
    if (exit) return exit();
    std::fflush(nullptr);
    std::_Exit(0);
}

void consume_pending_update(int port) {
    const auto pending = get_pending_update();
    if (is_frozen()) {
        if (pending) {
            log_.info("frozen build: clearing stale pending_update flag");
            clear_pending_update();
        }
        return;
    }
    if (!pending) return;
    const std::string dir = as_text(pending->value("staged_dir", nlohmann::json()));
    std::error_code ec;
    if (dir.empty() || !fs::is_directory(dir, ec)) {
        log_.warning("pending_update points at missing dir {}; clearing", dir);
        clear_pending_update();
        return;
    }
    if (is_version_controlled_checkout()) {
        log_.warning("pending_update: {} is a git checkout; not applying {}",
                     install_root().string(), dir);
        clear_pending_update();
        return;
    }
    // Installed meanwhile by other means (or a record from before an Apply now): applying it
    // would be a downgrade.
    const std::string version = as_text(pending->value("version", nlohmann::json()));
    if (!version.empty() && !detail::is_newer(version, running_version())) {
        log_.warning("pending_update {} is not newer than the running {}; clearing", version,
                     running_version());
        clear_pending_update();
        return;
    }
    log_.info("pending_update found, applying staged {}", dir);
    clear_pending_update();
    apply_update_now(dir, port); // a failure aborts start-up; the record is gone already
    exit_for_update();
}

} // namespace backend
