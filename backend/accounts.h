#pragma once
// The account registry: the only writer of config/accounts.yaml.
#include "config.h"
#include "gmail_client.h"
#include "support/google_oauth.h"

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace backend {

using ordered_json = nlohmann::ordered_json;

// The parsed registry; `accounts` is always a list. Throws ValidationError when malformed.
ordered_json read_accounts_doc();
// Rewrites the file atomically (header + block YAML) and drops the configuration and client
// caches. Callers hold the registry lock.
void write_accounts_doc(const ordered_json& doc);

struct NewAccount {
    std::string name;
    std::string email;
    std::string classifier = "claude";
    std::string display_name;
    std::string category;
    std::string description;
    bool enabled = false;
};

ordered_json add_account(const NewAccount& account);
// Copies the known fields of `fields` (an object) into the entry; throws KeyLookupError.
ordered_json update_account(const std::string& name, const nlohmann::ordered_json& fields);
bool remove_account(const std::string& name, bool purge_credentials = false);
void set_primary_voice(const std::optional<std::string>& name);

// The six header lines every rewrite starts with.
extern const char* const ACCOUNTS_FILE_HEADER;

// ---- Credentials and the client cache ----

class AccountManager : public std::enable_shared_from_this<AccountManager> {
  public:
    std::vector<AccountConfig> list_accounts(bool only_enabled = false) const;
    // Throws KeyLookupError "Unknown account: {name}".
    AccountConfig get_account(const std::string& name) const;
    // The cached client of the account, built on first use. Throws KeyLookupError and
    // AccountAuthError.
    std::shared_ptr<GmailClient> get_client(const std::string& name);
    // The account's refreshed credentials (not cached).
    support::Credentials get_credentials(const std::string& name);
    support::Credentials load_credentials(const AccountConfig& account);
    // Enabled accounts with their clients, each client built only when reached. Keeps this
    // manager alive (a reset may drop it meanwhile), so it must be owned by a shared_ptr, as
    // get_account_manager()'s is.
    class EnabledClients;
    EnabledClients iter_enabled_clients();

  private:
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<GmailClient>> clients_;
};

class AccountManager::EnabledClients {
  public:
    EnabledClients(std::shared_ptr<AccountManager> manager, std::vector<AccountConfig> accounts)
        : manager_(std::move(manager)), accounts_(std::move(accounts)) {}
    size_t size() const { return accounts_.size(); }
    const AccountConfig& account(size_t i) const { return accounts_[i]; }
    std::shared_ptr<GmailClient> client(size_t i) {
        return manager_->get_client(accounts_[i].name);
    }
    template <typename F> void for_each(F&& f) {
        for (size_t i = 0; i < accounts_.size(); ++i)
            f(accounts_[i], client(i));
    }

  private:
    std::shared_ptr<AccountManager> manager_;
    std::vector<AccountConfig> accounts_;
};

// The current manager, created on first use.
std::shared_ptr<AccountManager> get_account_manager();
// Drops the current manager (and with it every cached client).
void reset_account_manager();

// The auth probe: {"ok": bool, "reason"?: text, "detail"?: text}; no Gmail call.
nlohmann::ordered_json check_account_auth(const std::string& name);

// Internal pieces of the account registry, exposed for its tests.
namespace detail {

// Throws ValidationError when the name breaks the rule ^[a-z0-9][a-z0-9_-]{0,30}$.
void validate_account_name(const std::string& name);

} // namespace detail

} // namespace backend
