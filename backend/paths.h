#pragma once
// The per-user data directory (the app home) and the fixed layout beneath it.
// Every accessor computes its answer afresh; nothing here is cached.
#include <filesystem>
#include <optional>
#include <string>

namespace backend {

namespace fs = std::filesystem;

enum class Platform { Linux, MacOS, Windows };
Platform current_platform();

fs::path app_home();
fs::path config_dir();
fs::path voice_dir();
fs::path credentials_dir();
fs::path data_dir();
fs::path settings_path();
fs::path env_path();

// The directory that holds backend/_defaults and frontend/: the checkout in development,
// the unpacked tree of a packaged build.
fs::path install_root();
void override_install_root_for_testing(std::optional<fs::path> root);

// Creates the app-home folders (0700) and seeds accounts.yaml and labels.yaml (0600); never
// overwrites. Then tightens the home, so that every process start does.
void bootstrap_app_home();
// Takes group and other access off the app home and the product's folders and files in it
// (a home made before it was private, or files put there by hand). Cheap: a few dozen entries.
void tighten_app_home();

// The user's home directory ($HOME, else the password database).
fs::path user_home();
// Expands a leading "~" to the user's home directory.
fs::path expand_user(const std::string& path);

// Internal pieces of the path helpers, exposed for their tests.
namespace detail {

// The default app home of a platform, given the user's home and LOCALAPPDATA (Windows).
fs::path platform_default_home(Platform platform, const fs::path& home,
                               const std::string& local_app_data);

} // namespace detail

} // namespace backend
