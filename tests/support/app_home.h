#pragma once
// A throw-away app home for one test: NIMBAL_EMAIL_HOME points at a fresh temporary
// directory and every process-wide cache starts empty.
#include "gmail_client.h"

#include <filesystem>
#include <string>

namespace testsupport {

class TempAppHome {
public:
    TempAppHome();
    ~TempAppHome();
    TempAppHome(const TempAppHome&) = delete;
    TempAppHome& operator=(const TempAppHome&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

    // Writes a file below the home, creating folders.
    void write(const std::string& rel, const std::string& content) const;
    std::string read(const std::string& rel) const;

    // Replaces config/accounts.yaml (after bootstrapping) and drops the settings cache.
    void set_accounts_yaml(const std::string& yaml) const;

private:
    std::filesystem::path path_;
};

// Drops every process-wide cache and singleton of the backend; Gmail calls get the test
// policy below.
void reset_backend_state();

// Retries within milliseconds, no quota pacing.
backend::detail::CallPolicy test_call_policy();

// A fresh temporary directory (removed by the caller).
std::filesystem::path make_temp_dir(const std::string& prefix);

} // namespace testsupport
