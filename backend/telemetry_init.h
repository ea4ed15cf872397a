#pragma once
// The product's telemetry wiring: the one client of the process, built at server start from
// the runtime settings and the environment, and the wrappers through which every other module
// records events without ever failing because of telemetry.
#include "telemetry_schema.h"

#include "quillet_telemetry/client.h"

#include <memory>
#include <string>

namespace backend {

namespace telemetry {
// The application name stamped on events and batches.
inline constexpr const char* APP_NAME = "sorvane";
// Deployment values, fixed at build time; empty until the maker's services exist, which
// keeps every event on this machine.
extern const char* const DEFAULT_INGEST_URL;
extern const char* const DEFAULT_SENTRY_DSN;
} // namespace telemetry

inline constexpr const char* INGEST_URL_ENV = "SORVANE_INGEST_URL";
inline constexpr const char* SENTRY_DSN_ENV = "SORVANE_SENTRY_DSN";
inline constexpr const char* UNINITIALIZED_INSTALL_ID = "uninitialized";

// Builds the client from the settings file and the environment, stores it as the process-wide
// one and returns it.
std::shared_ptr<quillet_telemetry::Telemetry> build_telemetry(const std::string& app_version);
// The process-wide client, or null before build_telemetry.
std::shared_ptr<quillet_telemetry::Telemetry> get_telemetry();
// Forgets the process-wide client (without shutting it down): at shutdown, and in tests.
void reset_telemetry();

// Records through this client (nothing when it is null). Never throws: every error, a
// forbidden key included, is logged as "telemetry track failed for <class>".
void track_safe(const std::shared_ptr<quillet_telemetry::Telemetry>& client,
                const quillet_telemetry::BaseEvent& event) noexcept;
// As track_safe, through the process-wide client.
void track_safe_global(const quillet_telemetry::BaseEvent& event) noexcept;

// "darwin", "linux", "win32" or "other".
std::string detect_os();
// The label of an operating-system name as the system reports it ("Linux", "Darwin", …).
std::string os_label_for(const std::string& system_name);

// Zero-based position of the account in the configured list (enabled or not), or -1.
int account_index(const std::string& account_name);

} // namespace backend
