#include "web/main.h"

#include "auth.h"
#include "briefing_health.h"
#include "config.h"
#include "database.h"
#include "paths.h"
#include "runtime_settings.h"
#include "scheduler.h"
#include "startup.h"
#include "support/env.h"
#include "support/logging.h"
#include "telemetry_init.h"
#include "tunnel.h"
#include "updater.h"
#include "web/routes.h"
#include "web/telemetry.h"

using namespace support;

namespace backend::web {
namespace {
Logger log_("backend.main");

void start_scheduler(App& app) {
    auto scheduler = build_scheduler();
    scheduler->start();
    std::string ids;
    for (const auto& id : scheduler->job_ids())
        ids += (ids.empty() ? "" : ", ") + id;
    log_.info("scheduler started with jobs: [{}]", ids);
    app.state().scheduler = scheduler;
}

// Running briefings are not waited for: a run cut short by the process's end keeps its row
// without a finish time.
void stop_scheduler(App& app) {
    reset_scheduler();
    app.state().scheduler.reset();
}
// The port the launcher binds (NIMBAL_EMAIL_PORT, else 8000), for an app not bound yet.
int configured_port() {
    try {
        const std::string raw = env_get("NIMBAL_EMAIL_PORT");
        return raw.empty() ? 8000 : std::stoi(raw);
    } catch (const std::exception&) {
        return 8000;
    }
}
} // namespace

std::vector<std::string> allowed_origins_for(const std::string& site_url, uint16_t port) {
    const std::string suffix = ":" + std::to_string(port);
    std::vector<std::string> origins = {"http://localhost" + suffix, "http://127.0.0.1" + suffix};
    if (!site_url.empty() && std::find(origins.begin(), origins.end(), site_url) == origins.end())
        origins.push_back(site_url);
    return origins;
}

std::unique_ptr<App> create_app() {
    // The Anthropic client and the HTTP client log every request at INFO; keep them quiet.
    set_logger_level("backend.anthropic", LogLevel::Warning);
    set_logger_level("backend.http_client", LogLevel::Warning);

    get_settings(); // throws when the configuration cannot be loaded
    auto app = std::make_unique<App>(APP_TITLE, APP_DECLARED_VERSION);
    // The tunnel's origin counts only while remote access admits its host.
    app->set_allowed_origins([a = app.get()]() {
        std::string site_url;
        try {
            site_url = get_settings()->site_url;
        } catch (const std::exception&) {
        }
        if (!tunnel_host_admitted(url_host(site_url))) site_url.clear();
        const uint16_t port = a->listening_port();
        return allowed_origins_for(site_url,
                                   port ? port : static_cast<uint16_t>(configured_port()));
    });

    // A logout or a PIN change closes the chat sockets that its sessions had opened.
    const int sessions_listener =
        on_sessions_ended([a = app.get()] { a->close_sockets_of_ended_sessions(); });
    app->on_destroy([sessions_listener] { remove_sessions_ended_listener(sessions_listener); });

    register_page_routes(*app);
    register_auth_routes(*app);
    register_account_routes(*app);
    register_push_routes(*app);
    register_briefing_routes(*app);
    register_inbox_routes(*app);
    register_schedule_routes(*app);
    register_backlog_routes(*app);
    register_setup_routes(*app);
    register_draft_routes(*app);
    register_chat_routes(*app);
    register_tunnel_routes(*app);
    register_update_routes(*app);

    // The launcher binds the port before these steps; a server that binds it later (tests) is
    // to listen on the configured one.
    app->add_startup_step("pending_update", [a = app.get()] {
        const uint16_t port = a->listening_port();
        consume_pending_update(port ? port : configured_port());
    });
    app->add_startup_step("windows_sweep", [] {
        if (current_platform() == Platform::Windows) sweep_windows_old_files(install_root());
    });
    app->add_startup_step("init_db", [] { init_db(); });
    app->add_startup_step("scheduler", [a = app.get()] { start_scheduler(*a); });
    app->add_startup_step("briefing_catchup", [] { maybe_catch_up_briefing(); });
    app->add_startup_step("telemetry", [a = app.get()] { start_telemetry(*a); });
    app->add_startup_step("tunnel", [] {
        try {
            if (load_runtime_settings()["remote_access_enabled"] == true) start_cloudflared();
        } catch (const std::exception&) {
            log_.exception("cloudflared start failed; app continues without remote access");
        }
    });

    app->add_shutdown_step("scheduler", [a = app.get()] { stop_scheduler(*a); });
    app->add_shutdown_step("telemetry", [a = app.get()] { stop_telemetry(*a); });
    app->add_shutdown_step("tunnel", [] {
        try {
            stop_cloudflared();
        } catch (const std::exception&) {
            log_.exception("cloudflared stop failed during shutdown");
        }
    });
    return app;
}

} // namespace backend::web
