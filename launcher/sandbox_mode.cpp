#include "sandbox_mode.h"

#include "accounts.h"
#include "config.h"
#include "constants.h"
#include "paths.h"
#include "runtime_settings.h"
#include "sandbox/gmail_emulator.h"
#include "setup_wizard.h"
#include "support/env.h"
#include "support/files.h"
#include "support/logging.h"

namespace launcher {
namespace {

support::Logger log_("launcher.sandbox");

void ensure_sandbox_account(const std::string& email) {
    const auto doc = backend::read_accounts_doc();
    bool exists = false;
    for (const auto& entry : doc["accounts"])
        if (entry.is_object() && entry.value("name", "") == SANDBOX_ACCOUNT) exists = true;
    if (!exists) {
        backend::add_account(
            {.name = SANDBOX_ACCOUNT,
             .email = email,
             .classifier = "heuristic",
             .display_name = "Sandbox",
             .category = "Demo",
             .description = "A made-up mailbox served by the built-in Gmail emulator",
             .enabled = true});
    } else {
        backend::update_account(SANDBOX_ACCOUNT, {{"email", email}, {"enabled", true}});
    }
}

} // namespace

void use_sandbox_app_home() {
    if (!support::env_get(backend::APP_HOME_ENV).empty()) return;
    support::env_set(backend::APP_HOME_ENV,
                     (backend::user_home() / ".nimbal-email-sandbox").string());
}

SandboxMode::SandboxMode() {
    sandbox::EmulatorOptions options;
    options.labels_yaml = backend::install_root() / "backend" / "_defaults" / "labels.yaml";
    // Browser tests reach the emulator's control API, so they choose its port (one below the
    // ephemeral range); otherwise any free port will do.
    const std::string port = support::env_get("NIMBAL_EMAIL_SANDBOX_GMAIL_PORT");
    if (!port.empty()) options.port = static_cast<uint16_t>(std::stoi(port));
    emulator_ = std::make_unique<sandbox::GmailEmulator>(options);
}

SandboxMode::~SandboxMode() {
    try {
        stop();
    } catch (...) {
    }
}

std::filesystem::path SandboxMode::state_path() const {
    return backend::data_dir() / "sandbox-mailbox.json";
}

void SandboxMode::start() {
    backend::bootstrap_app_home();
    const auto state = state_path();
    if (std::filesystem::exists(state)) {
        emulator_->load_state(state);
        log_.info("sandbox mailbox loaded from {}", state.string());
    } else {
        emulator_->seed();
        log_.info("sandbox mailbox seeded with {} messages", emulator_->message_count());
    }
    emulator_->start();
    running_ = true;
    support::env_set("NIMBAL_EMAIL_GMAIL_API_URL", emulator_->base_url());
    support::env_set(backend::SANDBOX_ENV, "1");

    // The emulator's port (and so its token endpoint) changes at every start: rewrite the
    // client file and the account's token each time.
    const auto credentials = backend::credentials_dir();
    support::create_private_directories(credentials / SANDBOX_ACCOUNT);
    support::atomic_write_file(credentials / "client_secret.json",
                               emulator_->client_secret_json().dump(2),
                               std::filesystem::perms(0600));
    support::atomic_write_file(credentials / SANDBOX_ACCOUNT / "token.json",
                               emulator_->authorized_user_json(emulator_->issue_tokens()).dump(),
                               std::filesystem::perms(0600));
    ensure_sandbox_account(emulator_->email());
    if (!backend::setup_completed()) backend::mark_complete();
    emulator_->save_state(state);
    log_.info("sandbox Gmail emulator serving {} at {}", emulator_->email(), emulator_->base_url());
}

void SandboxMode::stop(bool keep_mailbox) {
    if (!running_) return;
    running_ = false;
    try {
        if (keep_mailbox) emulator_->save_state(state_path());
    } catch (const std::exception& e) {
        log_.error("could not save the sandbox mailbox: {}", e.what());
    }
    emulator_->stop();
}

} // namespace launcher
