#include "config.h"

#include "errors.h"
#include "paths.h"
#include "runtime_settings.h"
#include "support/env.h"
#include "support/files.h"
#include "support/logging.h"
#include "support/subprocess.h"
#include "support/text.h"
#include "support/yaml_json.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <unordered_map>

using namespace support;

namespace backend {
namespace {

Logger log_("backend.config");

using ordered_json = nlohmann::ordered_json;

std::mutex g_mutex;
std::optional<ConfigDirs> g_dirs;
SettingsPtr g_settings;
// Counts the clears of the cache. A record built from files read before a writer cleared the
// cache may hold the old content, so it is cached only when no clear happened meanwhile.
uint64_t g_generation = 0;
std::function<void()> g_build_hook; // tests: runs between reading the files and caching

constexpr size_t VOICE_CACHE_SIZE = 8;
std::mutex g_voice_mutex;
std::list<std::pair<std::string, VoiceProfile>> g_voice_lru; // front = most recent
std::unordered_map<std::string, decltype(g_voice_lru)::iterator> g_voice_index;

const ConfigDirs& ensure_loaded_locked() {
    if (!g_dirs) {
        bootstrap_app_home();
        const fs::path home = app_home();
        g_dirs = ConfigDirs{home, home / "config", home / "config" / "voice", home / "credentials",
                            home / "data"};
        load_env_file(env_path().string());
    }
    return *g_dirs;
}

bool truthy(const ordered_json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    return !v.empty();
}

std::string scalar_text(const ordered_json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "";
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    return v.dump();
}

std::string text_field(const ordered_json& entry, const char* key, const std::string& fallback) {
    auto it = entry.find(key);
    if (it == entry.end() || it->is_null()) return fallback;
    return scalar_text(*it);
}

std::string required_field(const ordered_json& entry, const char* key, const char* file) {
    auto it = entry.find(key);
    if (it == entry.end())
        throw std::runtime_error(std::string(file) + ": an entry has no '" + key + "'");
    return scalar_text(*it);
}

ordered_json load_yaml_mapping(const fs::path& path, const char* required_key) {
    const std::string text = read_file_or_throw(path);
    ordered_json doc = yaml_to_json(text);
    const std::string file = path.filename().string();
    if (!doc.is_object()) throw std::runtime_error(file + " top-level is not a mapping");
    if (!doc.contains(required_key))
        throw std::runtime_error(file + " has no '" + required_key + "' key");
    if (!doc[required_key].is_array())
        throw std::runtime_error(file + " '" + required_key + "' is not a list");
    return doc;
}

SettingsPtr build_settings(const ConfigDirs& dirs) {
    auto s = std::make_shared<Settings>();
    const ordered_json accounts_doc = load_yaml_mapping(dirs.config / "accounts.yaml", "accounts");
    const ordered_json labels_doc = load_yaml_mapping(dirs.config / "labels.yaml", "labels");

    for (const auto& entry : accounts_doc["accounts"]) {
        if (!entry.is_object())
            throw std::runtime_error("accounts.yaml: an account entry is not a mapping");
        AccountConfig a;
        a.name = required_field(entry, "name", "accounts.yaml");
        a.email = required_field(entry, "email", "accounts.yaml");
        a.enabled = entry.contains("enabled") && truthy(entry["enabled"]);
        a.classifier = text_field(entry, "classifier", "heuristic");
        a.display_name = text_field(entry, "display_name", "");
        a.category = text_field(entry, "category", "");
        a.description = text_field(entry, "description", "");
        s->accounts.push_back(std::move(a));
    }
    for (const auto& entry : labels_doc["labels"]) {
        if (!entry.is_object())
            throw std::runtime_error("labels.yaml: a label entry is not a mapping");
        LabelConfig l;
        l.name = required_field(entry, "name", "labels.yaml");
        l.key = required_field(entry, "key", "labels.yaml");
        l.description = text_field(entry, "description", "");
        s->labels.push_back(std::move(l));
    }
    if (auto it = labels_doc.find("auto_sorted_keys"); it != labels_doc.end() && it->is_array())
        for (const auto& k : *it)
            s->auto_sorted_keys.insert(scalar_text(k));

    create_private_directories(dirs.data);
    create_private_directories(dirs.credentials);

    const std::string db_env = env_get("DATABASE_URL");
    s->database_url =
        !db_env.empty() ? db_env : "sqlite:///" + fs::absolute(dirs.data / "sorvane.db").string();

    auto site = get_setting("site_url", std::string("SITE_URL"));
    s->site_url = site ? *site : "http://" + default_site_host() + ":8000";

    std::optional<std::string> primary;
    if (auto it = accounts_doc.find("primary_voice"); it != accounts_doc.end() && truthy(*it))
        primary = scalar_text(*it);
    if (!primary) primary = get_setting("primary_voice");
    if (primary) {
        const bool known = std::any_of(s->accounts.begin(), s->accounts.end(),
                                       [&](const AccountConfig& a) { return a.name == *primary; });
        if (!known) {
            log_.warning("primary_voice='{}' does not match any configured account; cross-account "
                         "voice promotion disabled.",
                         *primary);
            primary.reset();
        }
    }
    s->primary_voice = primary;

    s->anthropic_api_key = get_setting("anthropic_api_key", std::string("ANTHROPIC_API_KEY"));
    s->ntfy_topic = get_setting("ntfy_topic", std::string("NTFY_TOPIC"));
    return s;
}

std::string read_voice_file(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return "";
    return read_file_or_throw(path);
}

std::optional<std::string> lan_address() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> result;
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(80);
    // A public resolver's address; connecting a datagram socket sends nothing.
    ::inet_pton(AF_INET, "8.8.8.8", &remote.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0) {
        sockaddr_in local{};
        socklen_t len = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
            char buf[INET_ADDRSTRLEN] = {};
            if (::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf)) {
                std::string addr(buf);
                if (!addr.empty() && addr.rfind("127.", 0) != 0 && addr != "0.0.0.0") result = addr;
            }
        }
    }
    ::close(fd);
    return result;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

} // namespace

fs::path AccountConfig::credentials_dir() const {
    return config_dirs().credentials / name;
}
fs::path AccountConfig::token_path() const {
    return credentials_dir() / "token.json";
}
fs::path AccountConfig::client_secret_path() const {
    const fs::path own = credentials_dir() / "client_secret.json";
    std::error_code ec;
    if (fs::exists(own, ec)) return own;
    return config_dirs().credentials / "client_secret.json";
}

const AccountConfig& Settings::account(const std::string& name) const {
    for (const auto& a : accounts)
        if (a.name == name) return a;
    throw KeyLookupError("Unknown account: " + name);
}

std::vector<AccountConfig> Settings::enabled_accounts() const {
    std::vector<AccountConfig> out;
    for (const auto& a : accounts)
        if (a.enabled) out.push_back(a);
    return out;
}

const LabelConfig& Settings::label_by_key(const std::string& key) const {
    for (const auto& l : labels)
        if (l.key == key) return l;
    throw KeyLookupError("Unknown label key: " + key);
}

const LabelConfig* Settings::label_by_name(const std::string& name) const {
    for (const auto& l : labels)
        if (l.name == name) return &l;
    return nullptr;
}

const ConfigDirs& config_dirs() {
    std::lock_guard lock(g_mutex);
    return ensure_loaded_locked();
}

SettingsPtr get_settings() {
    std::unique_lock lock(g_mutex);
    if (g_settings) return g_settings;
    const ConfigDirs dirs = ensure_loaded_locked();
    const uint64_t generation = g_generation;
    const auto hook = g_build_hook;
    lock.unlock();
    // Built outside the lock: site-host detection may take a moment. A racing rebuild
    // produces an equal record.
    SettingsPtr built = build_settings(dirs);
    if (hook) hook();
    lock.lock();
    if (g_settings) return g_settings;
    // A write landed while the files were read: this caller overlapped it and may use the
    // record, but later callers must read the files again.
    if (g_generation == generation) g_settings = built;
    return built;
}

void clear_settings_cache() {
    std::lock_guard lock(g_mutex);
    g_settings.reset();
    ++g_generation;
}

void detail::set_settings_build_hook(std::function<void()> hook) {
    std::lock_guard lock(g_mutex);
    g_build_hook = std::move(hook);
}

VoiceProfile load_voice_profile(const std::string& account_name) {
    {
        std::lock_guard lock(g_voice_mutex);
        if (auto it = g_voice_index.find(account_name); it != g_voice_index.end()) {
            g_voice_lru.splice(g_voice_lru.begin(), g_voice_lru, it->second);
            return it->second->second;
        }
    }
    const fs::path dir = config_dirs().voice;
    VoiceProfile p;
    p.persona_md = read_voice_file(dir / "_persona.md");
    std::string rules;
    for (const std::string& part :
         {read_voice_file(dir / "_default.md"), read_voice_file(dir / (account_name + ".md"))}) {
        if (part.empty()) continue;
        if (!rules.empty()) rules += "\n\n";
        rules += part;
    }
    p.rules_md = rules;
    p.examples_md = read_voice_file(dir / (account_name + "_examples.md"));
    const auto primary = get_settings()->primary_voice;
    if (primary && *primary != account_name)
        p.core_examples_md = read_voice_file(dir / (*primary + "_examples.md"));

    std::lock_guard lock(g_voice_mutex);
    if (auto it = g_voice_index.find(account_name); it != g_voice_index.end()) {
        g_voice_lru.splice(g_voice_lru.begin(), g_voice_lru, it->second);
        return it->second->second;
    }
    g_voice_lru.emplace_front(account_name, p);
    g_voice_index[account_name] = g_voice_lru.begin();
    if (g_voice_lru.size() > VOICE_CACHE_SIZE) {
        g_voice_index.erase(g_voice_lru.back().first);
        g_voice_lru.pop_back();
    }
    return p;
}

void reload_voice_profile() {
    std::lock_guard lock(g_voice_mutex);
    g_voice_lru.clear();
    g_voice_index.clear();
}

std::string default_site_host() {
    if (auto addr = lan_address()) return *addr;
#if defined(__APPLE__)
    // The Bonjour name the Mac announces on the local network.
    const CommandResult r =
        run_command({"scutil", "--get", "LocalHostName"}, std::chrono::seconds(2));
    if (r.exit_code == 0) {
        const std::string name = lower(trim(r.out));
        if (!name.empty()) return name + ".local";
    }
#endif
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) == 0 && buf[0]) return lower(buf) + ".local";
    return "localhost.local";
}

void reset_config_for_testing() {
    {
        std::lock_guard lock(g_mutex);
        g_dirs.reset();
        g_settings.reset();
        ++g_generation;
        g_build_hook = nullptr;
    }
    reload_voice_profile();
}

} // namespace backend
