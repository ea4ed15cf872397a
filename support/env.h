#pragma once
// Process environment access. All reads and writes of the product go through here so that
// loading the app home's .env file never races with a reader on another thread.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace support {

// The variable's value, or "" when it is unset.
std::string env_get(const std::string& name);
std::optional<std::string> env_lookup(const std::string& name);
void env_set(const std::string& name, const std::string& value, bool overwrite = true);
void env_unset(const std::string& name);

// Parses .env text (NAME=value lines, "#" comments, optional "export ", single or double
// quotes with the usual escapes inside double quotes) into name/value pairs, in order.
std::vector<std::pair<std::string, std::string>> parse_env_text(const std::string& text);

// Sets each variable of the file that is not already set. A missing file does nothing.
void load_env_file(const std::string& path);

} // namespace support
