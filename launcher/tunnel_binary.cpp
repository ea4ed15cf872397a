#include "tunnel_binary.h"

#include "sandbox_mode.h"
#include "support/files.h"
#include "support/logging.h"

namespace launcher {
namespace {

support::Logger log_("launcher.tunnel_binary");

} // namespace

TunnelBinaryPlace tunnel_binary_place() {
    TunnelBinaryPlace place;
    place.resources = backend::install_root();
    std::error_code ec;
    place.packaged = !std::filesystem::exists(place.resources / "CMakeLists.txt", ec);
    place.app_home = backend::app_home();
    place.platform = backend::current_platform();
    return place;
}

void provision_cloudflared(const TunnelBinaryPlace& place) noexcept {
    namespace fs = std::filesystem;
    try {
        if (!place.packaged) return;
        const char* name =
            place.platform == backend::Platform::Windows ? "cloudflared.exe" : "cloudflared";
        const fs::path source = place.resources / "bin" / name;
        std::error_code ec;
        if (!fs::is_regular_file(source, ec)) {
            log_.info("no tunnel binary ships at {}; remote access needs a manual install of "
                      "cloudflared",
                      source.string());
            return;
        }
        const fs::path target = place.app_home / "bin" / name;
        if (fs::is_regular_file(target, ec)) return; // a copy is never replaced
        try {
            support::create_private_directories(target.parent_path());
            fs::copy_file(source, target, fs::copy_options::overwrite_existing);
            fs::last_write_time(target, fs::last_write_time(source));
            // Like everything in the app home, the copy is its owner's alone; only the owner
            // runs it.
            auto mode = fs::status(source).permissions() & fs::perms::owner_all;
            if (place.platform != backend::Platform::Windows) mode |= fs::perms::owner_exec;
            fs::permissions(target, mode);
            log_.info("provisioned cloudflared \u2192 {}", target.string());
        } catch (const std::exception&) {
            log_.exception("could not provision cloudflared at {}", target.string());
        }
    } catch (...) {
    }
}

void ensure_cloudflared() noexcept {
    try {
        provision_cloudflared(tunnel_binary_place());
    } catch (...) {
    }
}

void prepare_app_home(bool sandbox, const std::function<TunnelBinaryPlace()>& place) {
    if (sandbox) use_sandbox_app_home();
    provision_cloudflared(place());
}

} // namespace launcher
