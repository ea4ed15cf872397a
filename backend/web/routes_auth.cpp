// Access PIN: status, login, logout and setting the PIN.
#include "auth.h"
#include "errors.h"
#include "login_guard.h"
#include "setup_wizard.h"
#include "support/logging.h"
#include "support/timeutil.h"
#include "support/url.h"
#include "telemetry_init.h"
#include "tunnel.h"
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

// Where a login attempt comes from: the key its client's own limit counts under, and whether it
// came through the tunnel (then the lock-out applies to it). Every local program connects from
// a loopback address, so the daemon is known by the connection it holds, never by the address
// or a header; only its requests for the tunnel's host may name the real client, in the header
// the daemon adds.
struct LoginOrigin {
    std::string client_key;
    bool via_tunnel = false;
};

LoginOrigin login_origin(const Request& req) {
    const std::string peer = req.peer_ip.empty() ? "unknown" : req.peer_ip;
    const std::string tunnel = active_tunnel_host();
    const auto host = req.header("Host");
    const bool for_tunnel_host =
        !tunnel.empty() && host && support::iequals(url_host(*host), tunnel);
    const bool from_daemon =
        tunnel_daemon_holds_connection(req.peer_ip, req.peer_port, req.local_port);
    const auto forwarded = req.header("Cf-Connecting-Ip");
    if (for_tunnel_host && from_daemon && forwarded && !forwarded->empty())
        return {"tunnel:" + *forwarded, true};
    return {peer, for_tunnel_host || from_daemon};
}

std::optional<std::string> iso_of(const std::optional<support::TimePoint>& t) {
    if (!t) return std::nullopt;
    return support::iso_format_utc(*t);
}

nlohmann::ordered_json budget_json(const LoginBudget& b) {
    const auto since = iso_of(b.since);
    const auto locked_until = iso_of(b.tunnel_locked_until);
    return {
        {"failed_attempts", b.failures},
        {"since", since ? nlohmann::ordered_json(*since) : nullptr},
        // Attempts have begun to wait: worth the owner's attention.
        {"slowed", b.failures >= LOGIN_FREE_FAILURES},
        {"retry_after_seconds", b.retry_after_seconds},
        {"locked", b.locked},
        {"remote_locked_until", locked_until ? nlohmann::ordered_json(*locked_until) : nullptr}};
}

Response refused_by_budget(const LoginBudget& b) {
    Response r = Response::detail(429, login_refusal_message(b));
    r.set_header("Retry-After", std::to_string(b.retry_after_seconds));
    return r;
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
            const LoginOrigin origin = login_origin(req);
            if (!login_limiter().check_and_record(origin.client_key))
                return Response::detail(429, "Too many attempts. Wait a minute, then try again.");
            const std::string stored = stored_pin_hash();
            if (stored.empty())
                return Response::detail(409, "No access PIN is configured on this server.");
            // Before the key derivation: a refused guess costs nothing.
            const LoginAdmission admission = admit_login_attempt(origin.via_tunnel);
            if (!admission.admitted) return refused_by_budget(admission.budget);
            if (!verify_pin(pin, stored)) return Response::detail(401, "Incorrect PIN.");
            login_attempt_was_right();
            Response r = Response::json(
                nlohmann::ordered_json{{"authenticated", true}, {"pin_configured", true}});
            set_session_cookie(r, install_id_or_local(), req.scheme == "https");
            return r;
        },
        RouteOptions{.body = BodyKind::Json});

    // What the login page and the dashboard say about wrong PINs: how many since when, when
    // this browser may try again, and until when sign-in through the tunnel is closed.
    app.route("GET", "/api/auth/attempts", [](Request& req, RequestContext&) {
        return Response::json(budget_json(login_budget(login_origin(req).via_tunnel)));
    });

    app.route("POST", "/api/auth/logout", [](Request& req, RequestContext&) {
        // Only a signed-in browser ends the sessions: the path is public, and a stranger must
        // not sign the owner out everywhere.
        if (pin_configured() && cookie_authorizes(req.cookies())) end_all_sessions();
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
