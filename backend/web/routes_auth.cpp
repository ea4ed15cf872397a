// Access PIN: status, login, logout and setting the PIN.
#include "auth.h"
#include "errors.h"
#include "setup_wizard.h"
#include "support/logging.h"
#include "telemetry_init.h"
#include "tunnel.h"
#include "support/url.h"
#include "web/routes.h"
#include "web/schemas.h"
#include "web/telemetry.h"

using namespace support;

namespace backend::web {
namespace {

Logger log_("backend.main");

nlohmann::ordered_json auth_status(bool authenticated) {
    return {{"authenticated", authenticated}, {"pin_configured", pin_configured()}};
}

std::string read_pin(const Request& req) {
    BodyReader body(req);
    std::string pin = body.required_str("pin", {.min_length = 1, .max_length = 64});
    body.finish();
    return pin;
}

} // namespace

void set_session_cookie(Response& response, const std::string& install_id, bool secure) {
    response.add_header("Set-Cookie", session_cookie_value(install_id, secure));
}

void clear_session_cookie(Response& response) {
    response.add_header("Set-Cookie", cleared_session_cookie_value());
}

AccountConfig resolve_account(const Request& request) {
    auto it = request.path_params.find("name");
    const std::string name = it == request.path_params.end() ? "" : it->second;
    const auto settings = get_settings();
    for (const auto& a : settings->accounts)
        if (a.name == name) return a;
    throw HttpError(404, "Unknown account: " + name);
}

namespace {

// Whom a login attempt counts against. Everything that comes through the tunnel arrives from
// the daemon on this machine; the daemon names the real client in a header, which is believed
// only while the daemon runs and for requests addressed to the tunnel's host.
std::string login_client_key(const Request& req) {
    const std::string peer = req.peer_ip.empty() ? "unknown" : req.peer_ip;
    const auto forwarded = req.header("Cf-Connecting-Ip");
    const auto host = req.header("Host");
    if (!forwarded || forwarded->empty() || !host) return peer;
    const std::string tunnel = active_tunnel_host();
    if (tunnel.empty() || !support::iequals(url_host(*host), tunnel) || !tunnel_status().running)
        return peer;
    return "tunnel:" + *forwarded;
}

} // namespace

void register_auth_routes(App& app) {
    app.route("GET", "/api/auth/status", [](Request& req, RequestContext&) {
        return Response::json(auth_status(cookie_authorizes(req.cookies())));
    });

    app.route(
        "POST", "/api/auth/login",
        [](Request& req, RequestContext&) {
            const std::string pin = read_pin(req);
            if (!login_limiter().check_and_record(login_client_key(req)))
                return Response::detail(429, "Too many attempts. Wait a minute, then try again.");
            const std::string stored = stored_pin_hash();
            if (stored.empty())
                return Response::detail(409, "No access PIN is configured on this server.");
            if (!verify_pin(pin, stored)) return Response::detail(401, "Incorrect PIN.");
            Response r = Response::json(
                nlohmann::ordered_json{{"authenticated", true}, {"pin_configured", true}});
            set_session_cookie(r, install_id_or_local(), req.scheme == "https");
            return r;
        },
        RouteOptions{.body = BodyKind::Json});

    app.route("POST", "/api/auth/logout", [](Request&, RequestContext&) {
        Response r = Response::json(auth_status(false));
        clear_session_cookie(r);
        return r;
    });

    app.route(
        "POST", "/api/setup/access-pin",
        [&app](Request& req, RequestContext&) {
            const std::string pin = read_pin(req);
            const std::string install_id = set_access_pin(pin); // ValidationError answers 400
            track_safe(app, telemetry::SetupPinSet());
            Response r = Response::json(simple_ok("Access PIN saved."));
            set_session_cookie(r, install_id, req.scheme == "https");
            return r;
        },
        RouteOptions{.body = BodyKind::Json});
}

} // namespace backend::web
