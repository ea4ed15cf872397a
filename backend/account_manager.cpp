// The credentials half of the account module: token files, refresh, and the client cache.
#include "accounts.h"

#include "errors.h"
#include "support/http_client.h"
#include "support/logging.h"

#include <system_error>

using namespace support;

namespace backend {
namespace {

Logger log_("backend.accounts");

std::mutex g_manager_mutex;
std::shared_ptr<AccountManager> g_manager;

} // namespace

std::vector<AccountConfig> AccountManager::list_accounts(bool only_enabled) const {
    const auto settings = get_settings();
    return only_enabled ? settings->enabled_accounts() : settings->accounts;
}

AccountConfig AccountManager::get_account(const std::string& name) const {
    return get_settings()->account(name);
}

Credentials AccountManager::load_credentials(const AccountConfig& account) {
    const auto path = account.token_path();
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
        throw AccountAuthError("Token file missing for '" + account.name + "': " + path.string() +
                               "\nRun scripts/setup_account --account " + account.name +
                               " or scripts/migrate_credentials.");
    Credentials creds = load_authorized_user_file(path, gmail_scopes()); // unparsable: plain error
    if (creds.valid()) return creds;
    if (creds.expired() && !creds.refresh_token.empty()) {
        try {
            refresh_credentials(creds);
        } catch (const RefreshError& e) {
            throw AccountAuthError(
                "Credentials for '" + account.name + "' could not be refreshed (" + e.what() +
                "). Re-run scripts/setup_account --account " + account.name + ".");
        } catch (const http::TransportError& e) {
            throw AccountAuthError("Network error refreshing credentials for '" + account.name +
                                   "': " + e.what());
        }
        save_authorized_user_file(path, creds);
        return creds;
    }
    throw AccountAuthError(
        "Credentials for '" + account.name +
        "' invalid and not refreshable. Re-run scripts/setup_account --account " + account.name +
        ".");
}

Credentials AccountManager::get_credentials(const std::string& name) {
    const AccountConfig account = get_account(name);
    if (!account.enabled)
        throw AccountAuthError("Account '" + name + "' is disabled in config/accounts.yaml");
    return load_credentials(account);
}

std::shared_ptr<GmailClient> AccountManager::get_client(const std::string& name) {
    {
        std::lock_guard lock(mutex_);
        if (auto it = clients_.find(name); it != clients_.end()) return it->second;
    }
    const AccountConfig account = get_account(name);
    if (!account.enabled)
        throw AccountAuthError("Account '" + name + "' is disabled in config/accounts.yaml");
    auto source =
        std::make_shared<CredentialSource>(load_credentials(account), account.token_path());
    auto client = std::make_shared<GmailClient>(source, account.email);
    std::lock_guard lock(mutex_);
    // A racing first request may have stored one meanwhile; either works, keep the first.
    auto [it, inserted] = clients_.emplace(name, client);
    return it->second;
}

AccountManager::EnabledClients AccountManager::iter_enabled_clients() {
    return EnabledClients(shared_from_this(), list_accounts(true));
}

std::shared_ptr<AccountManager> get_account_manager() {
    std::lock_guard lock(g_manager_mutex);
    if (!g_manager) g_manager = std::make_shared<AccountManager>();
    return g_manager;
}

void reset_account_manager() {
    std::lock_guard lock(g_manager_mutex);
    g_manager.reset();
}

nlohmann::ordered_json check_account_auth(const std::string& name) {
    using ojson = nlohmann::ordered_json;
    const auto settings = get_settings();
    // The first entry of a duplicated name, as every other lookup takes it.
    const AccountConfig* account = nullptr;
    try {
        account = &settings->account(name);
    } catch (const KeyLookupError&) {
        return ojson{{"ok", false}, {"reason", "unknown_account"}};
    }
    std::error_code ec;
    if (!std::filesystem::is_regular_file(account->client_secret_path(), ec))
        return ojson{{"ok", false}, {"reason", "missing"}};
    if (!std::filesystem::exists(account->token_path(), ec))
        return ojson{{"ok", false}, {"reason", "no_token"}};
    try {
        AccountManager probe;
        probe.load_credentials(*account);
        return ojson{{"ok", true}};
    } catch (const AccountAuthError& e) {
        return ojson{{"ok", false}, {"reason", "expired"}, {"detail", e.what()}};
    }
}

} // namespace backend
