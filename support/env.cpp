#include "support/env.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

namespace support {
namespace {

std::mutex& env_mutex() {
    static std::mutex m;
    return m;
}

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    const auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

bool valid_name(const std::string& name) {
    if (name.empty()) return false;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-'))
            return false;
    return true;
}

} // namespace

std::optional<std::string> env_lookup(const std::string& name) {
    std::lock_guard lock(env_mutex());
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

std::string env_get(const std::string& name) {
    return env_lookup(name).value_or("");
}

void env_set(const std::string& name, const std::string& value, bool overwrite) {
    std::lock_guard lock(env_mutex());
    ::setenv(name.c_str(), value.c_str(), overwrite ? 1 : 0);
}

void env_unset(const std::string& name) {
    std::lock_guard lock(env_mutex());
    ::unsetenv(name.c_str());
}

std::vector<std::pair<std::string, std::string>> parse_env_text(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(text);
    std::string raw;
    while (std::getline(in, raw)) {
        std::string line = trim(raw);
        if (line.empty() || line[0] == '#') continue;
        if (line.rfind("export ", 0) == 0) line = trim(line.substr(7));
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string name = trim(line.substr(0, eq));
        std::string value = trim(line.substr(eq + 1));
        if (!valid_name(name)) continue;
        if (!value.empty() && (value[0] == '"' || value[0] == '\'')) {
            const char q = value[0];
            std::string parsed;
            size_t i = 1;
            bool closed = false;
            for (; i < value.size(); ++i) {
                char c = value[i];
                if (c == q) {
                    closed = true;
                    break;
                }
                if (q == '"' && c == '\\' && i + 1 < value.size()) {
                    char n = value[++i];
                    parsed += n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n;
                    continue;
                }
                parsed += c;
            }
            value = closed ? parsed : value; // an unterminated quote keeps the raw text
        } else {
            // An unquoted value ends at " #" (an inline comment).
            const auto hash = value.find(" #");
            if (hash != std::string::npos) value = trim(value.substr(0, hash));
        }
        out.emplace_back(std::move(name), std::move(value));
    }
    return out;
}

void load_env_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return;
    std::stringstream ss;
    ss << f.rdbuf();
    for (const auto& [name, value] : parse_env_text(ss.str()))
        env_set(name, value, false);
}

} // namespace support
