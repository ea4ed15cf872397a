// Packaged builds: a newer release with an installer for this platform is noted for the
// banner; on request its installer is downloaded, verified and handed to the system.
#include "support/logging.h"
#include "support/subprocess.h"
#include "support/text.h"
#include "updater.h"
#include "updater_internal.h"

namespace backend {
namespace fs = std::filesystem;
using namespace updater_internal;

namespace {

support::Logger log_("backend.updater");

nlohmann::json asset_for_platform(const UpdateInfo& info) {
    const auto platform = release_platform();
    if (!platform || !info.assets.is_object() || !info.assets.contains(*platform)) return nullptr;
    const auto& asset = info.assets[*platform];
    return asset.is_object() ? asset : nlohmann::json();
}

} // namespace

void poll_native() noexcept {
    try {
        const auto info = check_for_updates();
        if (!info) {
            store_native_update(std::nullopt);
            return;
        }
        const auto platform = release_platform();
        if (asset_for_platform(*info).is_null()) {
            log_.info("native update {} has no {} installer; not surfacing", info->version,
                      platform.value_or("null"));
            store_native_update(std::nullopt);
            return;
        }
        log_.info("native update available: {} (running {})", info->version, running_version());
        store_native_update(info);
    } catch (const std::exception& e) {
        log_.error("update check failed: {}", e.what());
    }
}

std::optional<fs::path> download_installer(const UpdateInfo& info) {
    const nlohmann::json asset = asset_for_platform(info);
    const std::string platform = release_platform().value_or("null");
    if (asset.is_null()) {
        log_.warning("download_installer: no asset for platform {}", platform);
        return std::nullopt;
    }
    if (!asset.contains("sha256") || !asset["sha256"].is_string() ||
        asset["sha256"].get<std::string>().size() != 64) {
        log_.warning("download_installer: asset missing/!malformed sha256");
        return std::nullopt;
    }
    const std::string digest = support::to_lower_ascii(asset["sha256"].get<std::string>());
    fs::create_directories(updates_dir());
    const fs::path target = updates_dir() / detail::installer_filename(info, asset);
    if (reuse_if_verified(target, digest, "download_installer")) return target;
    const auto url =
        signed_url({{"version", info.version}, {"platform", platform}}, "download_installer");
    if (!url) return std::nullopt;
    const fs::path partial = target.string() + ".partial";
    if (!stream_to(*url, partial, "download_installer")) return std::nullopt;
    return verify_and_keep(partial, target, digest, "download_installer");
}

void open_installer(const fs::path& path) {
    const auto opener = installer_opener_override();
    if (opener) return opener(path);
#if defined(__APPLE__)
    const auto r = support::run_command({"open", path.string()}, std::chrono::seconds(60));
    if (r.exit_code != 0)
        throw std::runtime_error("open exited with " + std::to_string(r.exit_code) + ": " + r.err);
#elif defined(_WIN32)
    // The shell's default action for the file runs the setup program.
    const auto r = support::run_command(
        {"rundll32.exe", "shell32.dll,ShellExec_RunDLL", path.string()}, std::chrono::seconds(60));
    if (r.exit_code != 0) throw std::runtime_error("the Windows shell could not open the file");
#else
    throw std::runtime_error("open_installer unsupported on linux");
#endif
}

namespace detail {

std::string installer_filename(const UpdateInfo& info, const nlohmann::json& asset) {
    if (asset.is_object() && asset.contains("filename") && asset["filename"].is_string()) {
        const std::string name = asset["filename"].get<std::string>();
        const size_t cut = name.find_last_of("/\\");
        const std::string last = cut == std::string::npos ? name : name.substr(cut + 1);
        if (!last.empty() && last != "." && last != ".." && last.find('\0') == std::string::npos)
            return last;
    }
    const std::string platform = release_platform().value_or("null");
    return "nimbal-email-" + info.version + "-" + platform + "." +
           (platform == "windows" ? "exe" : "dmg");
}

} // namespace detail

} // namespace backend
