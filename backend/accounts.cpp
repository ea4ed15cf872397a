#include "accounts.h"

#include "config.h"
#include "errors.h"
#include "support/files.h"
#include "support/logging.h"
#include "support/yaml_json.h"

#include <mutex>
#include <system_error>

using namespace support;

namespace backend {
namespace {

std::mutex g_registry_lock;

fs::path accounts_path() {
    return config_dirs().config / "accounts.yaml";
}

bool name_is_valid(const std::string& name) {
    if (name.empty() || name.size() > 31) return false;
    auto ok_first = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!ok_first(name[0])) return false;
    for (char c : name)
        if (!(ok_first(c) || c == '_' || c == '-')) return false;
    return true;
}

ordered_json* find_entry(ordered_json& doc, const std::string& name) {
    for (auto& entry : doc["accounts"])
        if (entry.is_object() && entry.contains("name") && entry["name"].is_string() &&
            entry["name"].get<std::string>() == name)
            return &entry;
    return nullptr;
}

} // namespace

const char* const ACCOUNTS_FILE_HEADER =
    "# Nimbal Email \xe2\x80\x94 account configuration\n"
    "#\n"
    "# This file is managed by the dashboard's setup and accounts pages. Hand-edits\n"
    "# between restarts still work, but in-app changes will rewrite the file and\n"
    "# drop comments outside this header.\n"
    "\n";

void detail::validate_account_name(const std::string& name) {
    if (!name_is_valid(name))
        throw ValidationError("Invalid account name '" + name +
                              "': use lowercase letters, digits, _ or - (1-31 chars, must start "
                              "with a letter or digit).");
}

ordered_json read_accounts_doc() {
    const std::string text = read_file_or_throw(accounts_path());
    ordered_json doc;
    try {
        doc = yaml_to_json(text);
    } catch (const std::runtime_error& e) {
        throw ValidationError(std::string("accounts.yaml is not valid YAML: ") + e.what());
    }
    if (doc.is_null()) doc = ordered_json::object();
    if (!doc.is_object()) throw ValidationError("accounts.yaml top-level is not a mapping");
    if (!doc.contains("accounts")) doc["accounts"] = ordered_json::array();
    if (!doc["accounts"].is_array())
        throw ValidationError("accounts.yaml 'accounts' is not a list");
    return doc;
}

void write_accounts_doc(const ordered_json& doc) {
    const std::string text = std::string(ACCOUNTS_FILE_HEADER) + json_to_yaml(doc);
    atomic_write_file(accounts_path(), text, fs::perms(0600));
    clear_settings_cache();
    reset_account_manager();
}

ordered_json add_account(const NewAccount& a) {
    detail::validate_account_name(a.name);
    if (a.classifier != "claude" && a.classifier != "heuristic")
        throw ValidationError("classifier must be 'claude' or 'heuristic', got '" + a.classifier +
                              "'");

    std::lock_guard lock(g_registry_lock);
    ordered_json doc = read_accounts_doc();
    if (find_entry(doc, a.name)) throw ValidationError("Account '" + a.name + "' already exists");
    ordered_json entry = ordered_json::object();
    entry["name"] = a.name;
    entry["email"] = a.email;
    entry["enabled"] = a.enabled;
    entry["classifier"] = a.classifier;
    entry["display_name"] = a.display_name.empty() ? a.name : a.display_name;
    entry["category"] = a.category;
    entry["description"] = a.description;
    doc["accounts"].push_back(entry);
    write_accounts_doc(doc);
    create_private_directories(config_dirs().credentials / a.name);
    return entry;
}

ordered_json update_account(const std::string& name, const nlohmann::ordered_json& fields) {
    static const char* const allowed[] = {"email",      "enabled",     "category",
                                          "classifier", "description", "display_name"};
    std::lock_guard lock(g_registry_lock);
    ordered_json doc = read_accounts_doc();
    ordered_json* entry = find_entry(doc, name);
    if (!entry) throw KeyLookupError("Unknown account: " + name);
    if (fields.is_object())
        for (const char* key : allowed)
            if (auto it = fields.find(key); it != fields.end()) (*entry)[key] = *it;
    ordered_json result = *entry;
    write_accounts_doc(doc);
    return result;
}

bool remove_account(const std::string& name, bool purge_credentials) {
    std::lock_guard lock(g_registry_lock);
    ordered_json doc = read_accounts_doc();
    ordered_json kept = ordered_json::array();
    bool dropped = false;
    for (auto& entry : doc["accounts"]) {
        const bool match = entry.is_object() && entry.contains("name") &&
                           entry["name"].is_string() && entry["name"].get<std::string>() == name;
        if (match)
            dropped = true;
        else
            kept.push_back(entry);
    }
    if (!dropped) return false;
    doc["accounts"] = kept;
    if (doc.contains("primary_voice") && doc["primary_voice"].is_string() &&
        doc["primary_voice"].get<std::string>() == name)
        doc.erase("primary_voice");
    write_accounts_doc(doc);
    if (purge_credentials && name_is_valid(name)) {
        // The name rule keeps this a single path component inside credentials/.
        std::error_code ec;
        const fs::path folder = config_dirs().credentials / name;
        if (fs::exists(folder, ec)) fs::remove_all(folder, ec);
    }
    return true;
}

void set_primary_voice(const std::optional<std::string>& name) {
    std::lock_guard lock(g_registry_lock);
    ordered_json doc = read_accounts_doc();
    if (!name) {
        doc.erase("primary_voice");
    } else {
        if (!find_entry(doc, *name)) throw KeyLookupError("Unknown account: " + *name);
        doc["primary_voice"] = *name;
    }
    write_accounts_doc(doc);
}

} // namespace backend
