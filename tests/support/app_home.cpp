#include "support/app_home.h"

#include "accounts.h"
#include "auth.h"
#include "config.h"
#include "database.h"
#include "gmail_client.h"
#include "login_guard.h"
#include "paths.h"
#include "scheduler.h"
#include "setup_wizard.h"
#include "support/env.h"
#include "support/files.h"
#include "tunnel.h"
#include "updater.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace testsupport {

std::filesystem::path make_temp_dir(const std::string& prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    return std::filesystem::path(tmpl);
}

backend::detail::CallPolicy test_call_policy() {
    backend::detail::CallPolicy policy;
    policy.units_per_second = 1e9;
    policy.burst_units = 1e9;
    policy.first_pause = std::chrono::milliseconds(2);
    policy.longest_pause = std::chrono::milliseconds(16);
    return policy;
}

void reset_backend_state() {
    backend::reset_scheduler();
    backend::reset_engine_for_testing();
    backend::reset_config_for_testing();
    backend::reset_account_manager();
    backend::login_limiter().reset();
    backend::detail::reset_login_guard();
    backend::detail::set_login_guard_clock(nullptr);
    backend::detail::reset_wizard_state();
    backend::detail::reset_tunnel_state();
    backend::detail::set_tunnel_clock(nullptr);
    backend::detail::reset_updater_state();
    // Tests retry within milliseconds and are not held to Gmail's quota, unless one sets a
    // policy of its own (and this puts it back).
    backend::detail::set_call_policy(test_call_policy());
}

TempAppHome::TempAppHome() : path_(make_temp_dir("nimbal-home")) {
    support::env_set("NIMBAL_EMAIL_HOME", path_.string());
    for (const char* v :
         {"SORVANE_HOME", "ANTHROPIC_API_KEY", "NTFY_TOPIC", "SITE_URL", "DATABASE_URL",
          "SORVANE_PROVISION_URL", "CLOUDFLARED_BIN", "CLOUDFLARED_PROTOCOL",
          "SORVANE_RELEASES_URL"})
        support::env_unset(v);
    reset_backend_state();
}

TempAppHome::~TempAppHome() {
    reset_backend_state();
    support::env_unset("NIMBAL_EMAIL_HOME");
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void TempAppHome::write(const std::string& rel, const std::string& content) const {
    const auto p = path_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

std::string TempAppHome::read(const std::string& rel) const {
    return support::read_file(path_ / rel).value_or("");
}

void TempAppHome::set_accounts_yaml(const std::string& yaml) const {
    backend::bootstrap_app_home();
    write("config/accounts.yaml", yaml);
    backend::clear_settings_cache();
}

} // namespace testsupport
