#pragma once
// The one way the product rewrites a file: write a temporary sibling "<name>.tmp.<random>",
// fsync it, then rename it over the target, so readers see the old or the new file, never
// a partial one. The temporary file is created exclusively (never through a planted file or
// symbolic link) and readable by the owner only until it gets its final permissions.
#include <filesystem>
#include <optional>
#include <string>

namespace support {

// Throws std::system_error on failure (also when the final permissions cannot be set); the
// target is untouched unless the rename happened, and no temporary file is left behind.
void atomic_write_file(const std::filesystem::path& target, const std::string& content,
                       std::filesystem::perms mode = std::filesystem::perms(0644));

// The whole file, or nothing when it does not exist or cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// The whole file; throws std::system_error when it cannot be read.
std::string read_file_or_throw(const std::filesystem::path& path);

} // namespace support
