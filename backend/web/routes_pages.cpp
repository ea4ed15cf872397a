// The three pages, the health check and the static files.
#include "auth.h"
#include "config.h"
#include "constants.h"
#include "paths.h"
#include "runtime_settings.h"
#include "setup_wizard.h"
#include "support/files.h"
#include "support/logging.h"
#include "web/pages.h"
#include "web/routes.h"

#include <chrono>
#include <system_error>

using namespace support;

namespace backend::web {
namespace {

Logger log_("backend.main");

bool configuration_looks_complete() {
    const auto settings = get_settings();
    return settings->anthropic_api_key.has_value() && !settings->enabled_accounts().empty();
}

Response render_page(const std::string& name) {
    const auto text = render_template(name, {{"asset_v", asset_version()}});
    if (!text) return Response::detail(500, "Template " + name + " is missing");
    Response r = Response::html(*text);
    r.set_header("Cache-Control", "no-store");
    return r;
}

} // namespace

void register_page_routes(App& app) {
    app.route("GET", "/", [](Request& req, RequestContext&) {
        if (!setup_completed()) {
            if (!configuration_looks_complete()) return Response::redirect("/setup");
            mark_complete();
        }
        if (pin_configured() && !cookie_authorizes(req.cookies()))
            return Response::redirect("/login?return=/");
        return render_page("index.html");
    });
    app.route("GET", "/setup", [](Request&, RequestContext&) { return render_page("setup.html"); });
    app.route("GET", "/login", [](Request&, RequestContext&) { return render_page("login.html"); });
    app.route(
        "GET", "/health",
        [](Request&, RequestContext&) {
            Response r = Response::json(nlohmann::ordered_json{{"status", "ok"}});
            // How a second launch of the program tells this server from another program.
            r.set_header("Server", APP_SLUG);
            return r;
        },
        RouteOptions{.blocking = false});
    app.prefix_route("GET", "/static/", [](Request& req, RequestContext&) {
        return serve_static_file(install_root() / "frontend" / "static", req.path_params["path"],
                                 req);
    });
}

} // namespace backend::web
