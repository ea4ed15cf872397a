#include "runtime_settings.h"

#include "paths.h"
#include "support/env.h"
#include "support/files.h"

#include <mutex>

using namespace support;

namespace backend {
namespace {

std::mutex g_write_lock;

ordered_json build_defaults() {
    ordered_json d = ordered_json::object();
    d["anthropic_api_key"] = "";
    d["ntfy_topic"] = "";
    d["ntfy_base_url"] = "";
    d["site_url"] = "";
    d["primary_voice"] = "";
    d["setup_completed"] = false;
    d["briefing_hour"] = 7;
    d["briefing_minute"] = 0;
    d["briefing_weekdays_only"] = true;
    d["briefing_enabled"] = true;
    d["pending_update"] = nullptr;
    d["access_pin_hash"] = "";
    d["session_secret"] = "";
    d["session_generation"] = 0;
    d["access_pin_long"] = false;
    d["install_id"] = "";
    d["telemetry_opt_in"] = false;
    d["crash_reports_opt_in"] = false;
    d["sentry_dsn"] = "";
    d["setup_started_at"] = nullptr;
    d["first_brief_done"] = false;
    d["initial_backlog_done"] = false;
    d["remote_access_enabled"] = false;
    d["remote_access_skipped"] = false;
    d["tunnel_id"] = "";
    d["tunnel_subdomain"] = "";
    return d;
}

bool truthy(const ordered_json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<long long>() != 0;
    if (v.is_number_unsigned()) return v.get<unsigned long long>() != 0;
    if (v.is_number_float()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    return !v.empty(); // arrays and objects
}

std::string as_text(const ordered_json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    return v.dump();
}

} // namespace

const ordered_json& runtime_defaults() {
    static const ordered_json defaults = build_defaults();
    return defaults;
}

ordered_json load_runtime_settings() {
    ordered_json out = runtime_defaults();
    const auto text = read_file(settings_path());
    if (!text) return out;
    ordered_json parsed = ordered_json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded() || !parsed.is_object()) return out;
    for (auto& [key, value] : out.items()) {
        auto it = parsed.find(key);
        if (it != parsed.end()) value = *it;
    }
    return out;
}

std::string dump_settings_text(const ordered_json& settings) {
    return settings.dump(2, ' ', /*ensure_ascii=*/true);
}

ordered_json mutate_runtime_settings(const std::function<void(ordered_json&)>& change) {
    std::lock_guard lock(g_write_lock);
    create_private_directories(app_home());
    ordered_json current = load_runtime_settings();
    change(current);
    ordered_json known = runtime_defaults();
    for (auto& [key, value] : known.items())
        if (auto it = current.find(key); it != current.end()) value = *it;
    atomic_write_file(settings_path(), dump_settings_text(known), fs::perms(0600));
    std::error_code ec;
    fs::permissions(settings_path(), fs::perms(0600), fs::perm_options::replace, ec);
    return known;
}

ordered_json save_runtime_settings(const nlohmann::json& updates) {
    return mutate_runtime_settings([&](ordered_json& current) {
        if (!updates.is_object()) return;
        for (auto it = updates.begin(); it != updates.end(); ++it)
            if (current.contains(it.key())) current[it.key()] = *it;
    });
}

std::optional<std::string> get_setting(const std::string& key,
                                       const std::optional<std::string>& env_var) {
    if (env_var) {
        std::string v = env_get(*env_var);
        if (!v.empty()) return v;
    }
    const ordered_json settings = load_runtime_settings();
    auto it = settings.find(key);
    if (it == settings.end() || !truthy(*it)) return std::nullopt;
    return as_text(*it);
}

bool setup_completed() {
    const ordered_json settings = load_runtime_settings();
    const auto& v = settings["setup_completed"];
    return truthy(v);
}

} // namespace backend
