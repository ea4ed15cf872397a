#include "telemetry_init.h"

#include "config.h"
#include "runtime_settings.h"
#include "support/env.h"
#include "support/logging.h"

#include <cctype>
#include <mutex>

#ifndef _WIN32
#include <sys/utsname.h>
#endif

// Set by the build (cache variables DEFAULT_INGEST_URL and DEFAULT_SENTRY_DSN).
#ifndef NIMBAL_DEFAULT_INGEST_URL
#define NIMBAL_DEFAULT_INGEST_URL ""
#endif
#ifndef NIMBAL_DEFAULT_SENTRY_DSN
#define NIMBAL_DEFAULT_SENTRY_DSN ""
#endif

using namespace support;

namespace backend {

namespace telemetry {
const char* const DEFAULT_INGEST_URL = NIMBAL_DEFAULT_INGEST_URL;
const char* const DEFAULT_SENTRY_DSN = NIMBAL_DEFAULT_SENTRY_DSN;
} // namespace telemetry

namespace {

using quillet_telemetry::Telemetry;

Logger log_("backend.telemetry_init");

std::mutex g_mutex;
std::shared_ptr<Telemetry> g_client;

std::string text_setting(const ordered_json& settings, const char* key) {
    auto it = settings.find(key);
    return it != settings.end() && it->is_string() ? it->get<std::string>() : "";
}

// The stored value as a boolean, the way the settings file has always been read.
bool flag_setting(const ordered_json& settings, const char* key) {
    auto it = settings.find(key);
    if (it == settings.end() || it->is_null()) return false;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number()) return it->get<double>() != 0.0;
    if (it->is_string()) return !it->get_ref<const std::string&>().empty();
    return !it->empty();
}

// "True" or "False", as the start-up line has always shown the opt-ins.
const char* bool_word(bool b) {
    return b ? "True" : "False";
}

} // namespace

std::shared_ptr<Telemetry> build_telemetry(const std::string& app_version) {
    const ordered_json settings = load_runtime_settings();

    std::string install_id = text_setting(settings, "install_id");
    if (install_id.empty()) install_id = UNINITIALIZED_INSTALL_ID;

    std::string ingest_url = env_get(INGEST_URL_ENV);
    if (ingest_url.empty()) ingest_url = telemetry::DEFAULT_INGEST_URL;

    std::string dsn = text_setting(settings, "sentry_dsn");
    if (dsn.empty()) dsn = env_get(SENTRY_DSN_ENV);
    if (dsn.empty()) dsn = telemetry::DEFAULT_SENTRY_DSN;

    quillet_telemetry::TelemetryOptions options;
    options.install_id = install_id;
    options.app_name = telemetry::APP_NAME;
    options.app_version = app_version;
    options.local_sink_path = config_dirs().data / "metrics.db";
    if (!ingest_url.empty()) options.ingest_url = ingest_url;
    if (!dsn.empty()) options.sentry_dsn = dsn;
    options.events_opt_in = flag_setting(settings, "telemetry_opt_in");
    options.crashes_opt_in = flag_setting(settings, "crash_reports_opt_in");
    auto client = std::make_shared<Telemetry>(std::move(options));

    log_.info("telemetry initialized: events_opt_in={} crashes_opt_in={} install_id={}\u2026",
              bool_word(client->options().events_opt_in),
              bool_word(client->options().crashes_opt_in), install_id.substr(0, 8));
    std::lock_guard lock(g_mutex);
    g_client = client;
    return client;
}

std::shared_ptr<Telemetry> get_telemetry() {
    std::lock_guard lock(g_mutex);
    return g_client;
}

void reset_telemetry() {
    std::lock_guard lock(g_mutex);
    g_client.reset();
}

void track_safe(const std::shared_ptr<Telemetry>& client,
                const quillet_telemetry::BaseEvent& event) noexcept {
    try {
        if (!client) return;
        client->track(event);
    } catch (...) {
        try {
            log_.exception("telemetry track failed for {}", event.class_name());
        } catch (...) {
        }
    }
}

void track_safe_global(const quillet_telemetry::BaseEvent& event) noexcept {
    track_safe(get_telemetry(), event);
}

std::string os_label_for(const std::string& system_name) {
    std::string name;
    for (unsigned char c : system_name)
        name += static_cast<char>(std::tolower(c));
    if (name == "darwin") return "darwin";
    if (name == "linux") return "linux";
    if (name == "windows") return "win32";
    return "other";
}

std::string detect_os() {
#ifdef _WIN32
    return os_label_for("Windows");
#else
    struct utsname info {};
    if (::uname(&info) != 0) return "other";
    return os_label_for(info.sysname);
#endif
}

int account_index(const std::string& account_name) {
    const auto settings = get_settings();
    for (size_t i = 0; i < settings->accounts.size(); ++i)
        if (settings->accounts[i].name == account_name) return static_cast<int>(i);
    return -1;
}

} // namespace backend
