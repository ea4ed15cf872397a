// Remote access: the wizard's provisioning and skip, the daemon's status, and the Settings
// card's view of it (switch on and off, the public address and its QR code).
#include "auth.h"
#include "config.h"
#include "push_setup.h"
#include "runtime_settings.h"
#include "setup_wizard.h"
#include "tunnel.h"
#include "web/app.h"
#include "web/routes.h"
#include "web/schemas.h"

#include <filesystem>

namespace backend::web {
namespace {

// Null and any other non-text value read as an empty string, which the code below takes to mean
// not set.
std::string text_of(const nlohmann::json& v) {
    return v.is_string() ? v.get<std::string>() : std::string();
}

nlohmann::ordered_json status_json(const TunnelStatus& st) {
    return {{"enabled", st.enabled},
            {"running", st.running},
            {"hostname", st.hostname},
            {"last_error", st.last_error},
            {"crash_count", st.crash_count}};
}

nlohmann::ordered_json remote_access_json() {
    const auto stored = load_runtime_settings();
    // The settings are const, and operator[] on a const json object must not be given a missing
    // key, so load_runtime_settings has to supply both keys read here, if only as null.
    const std::string hostname = text_of(stored["tunnel_subdomain"]);
    std::error_code ec;
    // Needs both the stored hostname and the token file. With ec passed, a file that cannot be
    // examined counts as not provisioned instead of throwing.
    const bool provisioned =
        !hostname.empty() && std::filesystem::is_regular_file(tunnel_token_path(), ec);
    // The outer enabled is the stored switch, while status reports what tunnel_status() says, so
    // the two can differ. A switch that is not a boolean reads as off.
    return {{"available", remote_access_available()},
            {"pin_set", pin_configured()},
            {"pin_long_enough", stored_pin_long_enough_for_remote()},
            {"provisioned", provisioned},
            {"enabled", stored["remote_access_enabled"].is_boolean() &&
                            stored["remote_access_enabled"].get<bool>()},
            {"hostname", hostname},
            {"url", hostname.empty() ? "" : "https://" + hostname},
            {"status", status_json(tunnel_status())}};
}

} // namespace

void register_tunnel_routes(App& app) {
    app.route("POST", "/api/setup/remote-access", [](Request&, RequestContext&) {
        nlohmann::json answer;
        try {
            // A refusal is caught ahead of runtime_error: if it is one, the other order would turn
            // its 409 into 502.
            answer = provision_remote_access();
        } catch (const RemoteAccessRefused& e) {
            throw HttpError(409, e.what());
        } catch (const std::runtime_error& e) {
            throw HttpError(502, e.what());
        }
        return Response::json(nlohmann::ordered_json{
            {"hostname", text_of(answer.value("hostname", nlohmann::json()))},
            {"tunnel_id", text_of(answer.value("tunnel_id", nlohmann::json()))},
            {"reused", answer.value("reused", nlohmann::json(false)).is_boolean() &&
                           answer["reused"].get<bool>()}});
    });

    app.route("POST", "/api/setup/remote-access/skip", [](Request&, RequestContext&) {
        skip_remote_access();
        return Response::json(
            simple_ok("Remote access skipped. You can enable it later from the dashboard."));
    });

    app.route("GET", "/api/tunnel/status", [](Request&, RequestContext&) {
        return Response::json(status_json(tunnel_status()));
    });

    app.route("GET", "/api/remote-access", [](Request&, RequestContext&) {
        return Response::json(remote_access_json());
    });

    app.route(
        "PUT", "/api/remote-access",
        [](Request& req, RequestContext&) {
            BodyReader body(req);
            const auto wanted = body.optional_bool("enabled");
            // optional_bool gives nothing for an absent or null field. Recording that makes
            // finish() throw, so wanted holds a value when it is read below.
            if (!wanted) body.add_problem("enabled", "Field required", "missing");
            body.finish();
            const bool enabled = *wanted;
            if (enabled) {
                try {
                    // The checks come before enable_remote_access(), so a refusal by either leaves
                    // the switch and the daemon as they were.
                    require_pin_for_remote_access();
                    const auto current = remote_access_json();
                    if (!current["provisioned"].get<bool>())
                        throw HttpError(409, "Set up remote access first: no tunnel is "
                                             "provisioned for this computer yet.");
                    enable_remote_access();
                } catch (const RemoteAccessRefused& e) {
                    throw HttpError(409, e.what());
                }
                // The cache is cleared between the change of the setting and the start of the
                // daemon, so that code reading settings from then on does not get the old value.
                clear_settings_cache();
                start_cloudflared();
            } else {
                save_runtime_settings({{"remote_access_enabled", false}});
                clear_settings_cache();
                stop_cloudflared();
            }
            return Response::json(remote_access_json());
        },
        RouteOptions{.body = BodyKind::Json});

    app.route("GET", "/api/remote-access/qr", [](Request&, RequestContext&) {
        const std::string host = text_of(load_runtime_settings()["tunnel_subdomain"]);
        // Only the hostname is required, not the switch, so the QR code can be fetched while
        // remote access is off.
        if (host.empty()) throw HttpError(404, "Remote access is not set up.");
        Response r;
        r.body = qr_svg_of("https://" + host + "/", "The address is too long for a QR code.");
        r.set_header("Content-Type", "image/svg+xml");
        return r;
    });
}

} // namespace backend::web
