#pragma once
// The one way the product rewrites a file: write "<name>.tmp" with the final permissions,
// fsync it, then rename it over the target, so readers see the old or the new file, never
// a partial one.
#include <filesystem>
#include <optional>
#include <string>

namespace support {

// Throws std::system_error on failure; the target is untouched unless the rename happened.
void atomic_write_file(const std::filesystem::path& target, const std::string& content,
                       std::filesystem::perms mode = std::filesystem::perms(0644));

// The whole file, or nothing when it does not exist or cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// The whole file; throws std::system_error when it cannot be read.
std::string read_file_or_throw(const std::filesystem::path& path);

} // namespace support
