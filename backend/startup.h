#pragma once
// Start-up housekeeping that is not a route.
#include <filesystem>

namespace backend {

// Deletes files that an in-place update on Windows moved aside because they were locked
// ("<name>.old.<pid>") under backend/, scripts/ and frontend/ of the install root.
// Returns the number removed.
int sweep_windows_old_files(const std::filesystem::path& root);

} // namespace backend
