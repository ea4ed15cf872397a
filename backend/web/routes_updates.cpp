// Updates: the banner's state, a check on request, applying a staged update now or at the next
// start, and the installer download of a packaged build.
#include "errors.h"
#include "paths.h"
#include "support/logging.h"
#include "updater.h"
#include "web/app.h"
#include "web/routes.h"
#include "web/schemas.h"

#include <thread>

namespace backend::web {
namespace {

nlohmann::ordered_json banner(const UpdateInfo& info, bool native) {
    nlohmann::ordered_json j{{"available", true}};
    if (native) j["native"] = true;
    j["version"] = info.version;
    j["released_at"] = info.released_at;
    j["release_notes"] = info.release_notes;
    j["scheduled_on_restart"] = false;
    return j;
}

nlohmann::ordered_json update_status_json() {
    nlohmann::ordered_json j;
    if (is_frozen()) {
        if (const auto native = cached_native_update())
            j = banner(*native, true);
        else
            j = {{"available", false}};
    } else if (const auto staged = cached_staged_update()) {
        j = banner(*staged, false);
    } else if (const auto pending = get_pending_update()) {
        const auto& v = (*pending).value("version", nlohmann::json());
        j = {{"available", true},
             {"version", v.is_string() ? v.get<std::string>()
                         : v.is_null() ? "unknown"
                                       : v.dump()},
             {"released_at", ""},
             {"release_notes", ""},
             {"scheduled_on_restart", true}};
    } else {
        j = {{"available", false}};
    }
    if (j["available"] == true && !j.contains("native") && is_version_controlled_checkout())
        j["apply_blocked"] = checkout_refusal();
    // Beyond the banner: a recorded hand-over also while the release itself is shown (the
    // banner then says it is scheduled), how this copy is installed, and what the Settings card
    // tells about the checks themselves.
    if (const auto pending = get_pending_update();
        pending && (*pending).contains("version") && (*pending)["version"].is_string())
        j["pending_version"] = (*pending)["version"].get<std::string>();
    else
        j["pending_version"] = nullptr;
    j["packaged"] = is_frozen();
    if (const auto platform = release_platform())
        j["installer_platform"] = *platform;
    else
        j["installer_platform"] = nullptr;
    const UpdateActivity activity = update_activity();
    j["configured"] = !releases_base_url().empty();
    j["verifies_publisher"] = verifies_release_publisher();
    j["checking"] = activity.checking;
    j["last_checked_at"] = activity.last_checked_at;
    j["last_error"] = activity.last_error;
    if (activity.progress)
        j["progress"] = {{"received", activity.progress->first},
                         {"total", activity.progress->second}};
    else
        j["progress"] = nullptr;
    return j;
}

// The staged tree the two apply routes act on.
std::filesystem::path resolve_staged() {
    if (is_frozen()) throw HttpError(409, "this is a native build; use Download & install");
    std::filesystem::path dir;
    if (const auto staged = cached_staged_update())
        dir = staged_path_for(staged->version);
    else if (const auto pending = get_pending_update();
             pending && (*pending).contains("staged_dir") && (*pending)["staged_dir"].is_string())
        dir = (*pending)["staged_dir"].get<std::string>();
    else
        throw HttpError(404, "no update staged");
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec))
        throw HttpError(409, "staged directory missing; rerun the update check");
    return dir;
}

} // namespace

void register_update_routes(App& app) {
    app.route("GET", "/api/update-status",
              [](Request&, RequestContext&) { return Response::json(update_status_json()); });

    app.route("POST", "/api/update-check", [](Request&, RequestContext&) {
        run_update_check();
        return Response::json(update_status_json());
    });

    app.route("POST", "/api/apply-update-now", [&app](Request&, RequestContext& ctx) {
        const auto dir = resolve_staged();
        try {
            // The port this server is bound to: the request may have reached it by a name
            // that carries another (a tunnel's host has none, a proxy's its own).
            apply_update_now(dir, app.listening_port());
        } catch (const UpdateRefused& e) {
            throw HttpError(409, e.what());
        } catch (const KeyLookupError& e) {
            throw std::runtime_error(e.what()); // a server error: the install is incomplete
        }
        // The answer is sent first; then the process ends and frees the port for the runner.
        ctx.add_background_task([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            exit_for_update();
        });
        return Response::json(nlohmann::ordered_json{{"ok", true}});
    });

    app.route("POST", "/api/apply-update-on-restart", [](Request&, RequestContext&) {
        try {
            apply_update_on_next_restart(resolve_staged());
        } catch (const UpdateRefused& e) {
            throw HttpError(409, e.what());
        }
        return Response::json(nlohmann::ordered_json{{"ok", true}});
    });

    app.route("POST", "/api/download-installer", [](Request&, RequestContext&) {
        if (!is_frozen()) throw HttpError(409, "not a native build");
        const auto info = cached_native_update();
        if (!info) throw HttpError(404, "no native update available");
        const auto path = download_installer(*info);
        if (!path)
            throw HttpError(502, "The installer download failed. Check your internet connection "
                                 "and try again.");
        try {
            open_installer(*path);
        } catch (const std::exception& e) {
            support::Logger("backend.main")
                .exception("download_installer: failed to open {}", path->string());
            throw HttpError(500, std::string("downloaded but couldn't open the installer (") +
                                     e.what() + "); open it manually: " + path->string());
        }
        return Response::json(nlohmann::ordered_json{
            {"ok", true}, {"version", info->version}, {"installer", path->string()}});
    });
}

} // namespace backend::web
