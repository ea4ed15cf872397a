#pragma once
// One immutable Settings record folded from accounts.yaml, labels.yaml, the runtime settings
// and the environment; and the layered writing voice of each account.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace backend {

namespace fs = std::filesystem;

struct AccountConfig {
    std::string name;
    std::string email;
    bool enabled = false;
    std::string classifier = "heuristic";
    std::string display_name;
    std::string category;
    std::string description;

    fs::path credentials_dir() const;
    fs::path token_path() const;
    // The account's own client_secret.json when it exists, else the shared one.
    fs::path client_secret_path() const;
};

struct LabelConfig {
    std::string name;
    std::string key;
    std::string description;
};

struct VoiceProfile {
    std::string persona_md;
    std::string rules_md;
    std::string examples_md;
    std::string core_examples_md;
};

struct Settings {
    std::vector<AccountConfig> accounts;
    std::vector<LabelConfig> labels;
    std::set<std::string> auto_sorted_keys;
    std::optional<std::string> anthropic_api_key;
    std::optional<std::string> ntfy_topic;
    std::string database_url;
    std::string site_url;
    std::optional<std::string> primary_voice;

    // Throws KeyLookupError "Unknown account: {name}".
    const AccountConfig& account(const std::string& name) const;
    std::vector<AccountConfig> enabled_accounts() const;
    // Throws KeyLookupError "Unknown label key: {key}".
    const LabelConfig& label_by_key(const std::string& key) const;
    const LabelConfig* label_by_name(const std::string& name) const;
};

using SettingsPtr = std::shared_ptr<const Settings>;

// Cached; built on first use (which also bootstraps the app home and loads .env once).
// Throws when a configuration file is missing or malformed; nothing is cached then.
SettingsPtr get_settings();
void clear_settings_cache();

// The directories captured when the configuration first loaded in this process.
struct ConfigDirs {
    fs::path app_home, config, voice, credentials, data;
};
const ConfigDirs& config_dirs();

VoiceProfile load_voice_profile(const std::string& account_name);
void reload_voice_profile();

// The LAN address when one can be found, else "<hostname>.local".
std::string default_site_host();

// Forgets the captured directories and both caches, so that the next use loads the
// configuration of the current environment afresh. Tests only.
void reset_config_for_testing();

namespace detail {

// Runs `hook` in every get_settings() that reads the files, on its thread, after the files were
// read and before the record is cached (nullptr: none): a test's way to land a write in that
// window. Cleared by reset_config_for_testing().
void set_settings_build_hook(std::function<void()> hook);

} // namespace detail

} // namespace backend
