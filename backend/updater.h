#pragma once
// Updates from the maker's release service. A source install (the code tree is a writable
// checkout) downloads the release archive, checks its SHA-256, unpacks it safely into
// .updates/ and, when the user says so, hands over to scripts/updater_runner, which swaps the
// trees and starts the application again. A packaged build only learns of a newer installer
// for its platform and downloads and opens it on request.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace backend {

struct UpdateInfo {
    std::string version;
    std::string released_at;
    std::string release_notes;
    std::string sha256;
    std::optional<std::string> min_supported;
    nlohmann::json assets = nlohmann::json::object(); // platform key -> asset object
};

inline constexpr double LATEST_TIMEOUT_SECONDS = 10.0;
inline constexpr double DOWNLOAD_REQUEST_TIMEOUT_SECONDS = 15.0;
inline constexpr double DOWNLOAD_STREAM_TIMEOUT_SECONDS = 120.0;
inline constexpr size_t DOWNLOAD_CHUNK_BYTES = 65536;
// Limits of what a download and an unpacked release may hold.
inline constexpr std::uintmax_t MAX_DOWNLOAD_BYTES = 1024ull * 1024 * 1024;
inline constexpr std::uintmax_t MAX_UNPACKED_BYTES = 2048ull * 1024 * 1024;
inline constexpr std::uintmax_t MAX_MEMBER_BYTES = 512ull * 1024 * 1024;
inline constexpr size_t MAX_MEMBERS = 200000;
// The file whose presence under backend/ marks an unpacked tree as this product's code.
inline constexpr const char* BACKEND_MARKER = "CMakeLists.txt";

extern const char* const DEFAULT_RELEASES_URL;
// Base64 of the raw 32-byte Ed25519 public key of the release publisher; "" when this build
// verifies no publisher.
extern const char* const DEFAULT_RELEASE_PUBKEY;

// The release service in effect (SORVANE_RELEASES_URL first), trailing slashes removed; ""
// when this build has none (updates are then "not configured").
std::string releases_base_url();

// A release is offered only when its manifest is signed with the publisher's key
// (SORVANE_RELEASE_PUBKEY first, else DEFAULT_RELEASE_PUBKEY); without a key the release
// service's digest alone is trusted.
bool verifies_release_publisher();

// The process runs from an installed package rather than a source checkout.
bool is_frozen();
// "macos", "windows", or nothing: the key of this platform's installer in a release.
std::optional<std::string> release_platform();

std::filesystem::path updates_dir();
std::filesystem::path backups_dir();
std::filesystem::path staged_path_for(const std::string& version);

// Never throws for network or format problems.
std::optional<UpdateInfo> check_for_updates();
std::optional<std::filesystem::path> download_update(const UpdateInfo& info);
std::optional<std::filesystem::path> stage_update(const std::filesystem::path& tarball);
// An update this install cannot take (a git checkout is updated with git).
class UpdateRefused : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};
bool is_version_controlled_checkout();
// The words of that refusal.
std::string checkout_refusal();

// Starts the runner on the staged tree, detached; throws when it cannot be started. `port` is
// the port the server is bound to (the runner waits until it is free). A pending record for
// the next start is cleared: what is applied now supersedes it.
void apply_update_now(const std::filesystem::path& staged_dir, int port);
// Also refuses a git checkout (UpdateRefused), as apply_update_now does.
void apply_update_on_next_restart(const std::filesystem::path& staged_dir);
std::optional<nlohmann::json> get_pending_update();
void clear_pending_update();
std::optional<UpdateInfo> cached_staged_update();
// The six-hourly job of a source install; absorbs its own failures.
void poll_and_stage() noexcept;

// Packaged builds.
void poll_native() noexcept;
std::optional<UpdateInfo> cached_native_update();
std::optional<std::filesystem::path> download_installer(const UpdateInfo& info);
void open_installer(const std::filesystem::path& path);

// The update job: poll_native in a packaged build, otherwise poll_and_stage.
void run_update_check() noexcept;

// What the dashboard shows beyond the banner: whether updates are configured, whether a check
// runs now, when one last ended and with what failure, and a download's progress.
struct UpdateActivity {
    bool checking = false;
    std::string last_checked_at; // ISO 8601, "" before the first check
    std::string last_error;
    // Bytes received and expected (0: unknown) while a download runs.
    std::optional<std::pair<std::uintmax_t, std::uintmax_t>> progress;
};
UpdateActivity update_activity();

// The start-up hand-over of a pending update (the first start-up step). In a source install
// with a staged tree of a version newer than the running one it starts the runner and ends the
// process; any other record is cleared.
void consume_pending_update(int port);

// Ends the process at once (no shutdown steps), as an applied update does.
void exit_for_update();

namespace detail {
bool is_newer(const std::string& candidate, const std::string& current);
std::string installer_filename(const UpdateInfo& info, const nlohmann::json& asset);
// Tests: the build kind and platform as if packaged for another system, the installer
// opener of that system, the running version, and what ending the process does.
void set_build_for_testing(std::optional<bool> frozen, std::optional<std::string> platform);
void set_installer_opener_for_testing(std::function<void(const std::filesystem::path&)> opener);
void set_running_version_for_testing(std::optional<std::string> version);
void set_exit_for_testing(std::function<void()> exit);
// Variables given to the runner in place of the ones this process would give.
void set_runner_env_for_testing(std::vector<std::pair<std::string, std::string>> env);
void reset_updater_state();
} // namespace detail

} // namespace backend
