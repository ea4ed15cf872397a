#pragma once
// Remote access: one tunnel per install, provisioned through the maker's provisioning
// service, run as the tunnel daemon (cloudflared) in a child process and kept alive by a
// watchdog that restarts it a bounded number of times. Its state feeds the dashboard.
#include "support/clock.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>

namespace backend {

struct TunnelStatus {
    bool enabled = false;
    bool running = false;
    std::string hostname;
    std::string last_error;
    double started_at = 0.0;
    int crash_count = 0;
};

// The provisioning service of this build; empty when the build has none (then remote access
// is not available unless SORVANE_PROVISION_URL names one).
extern const char* const DEFAULT_PROVISION_URL;
inline constexpr int RESTART_LIMIT = 5;
inline constexpr double RESTART_WINDOW_SECONDS = 60.0;
inline constexpr double PROVISION_TIMEOUT_SECONDS = 30.0;
// The daemon's log is started afresh (the old one kept as .1) beyond this size.
inline constexpr std::uintmax_t TUNNEL_LOG_LIMIT_BYTES = 5u * 1024 * 1024;

inline constexpr const char* TOKEN_MISSING_MESSAGE =
    "cloudflared.token missing. Re-run the remote_access wizard step.";
inline constexpr const char* PIN_REQUIRED_MESSAGE =
    "Set an access PIN before turning on remote access.";
inline constexpr const char* LONGER_PIN_REQUIRED_MESSAGE =
    "Remote access needs a PIN of at least 6 characters. Set a longer PIN first.";
inline constexpr const char* REMOTE_ACCESS_UNAVAILABLE_MESSAGE =
    "Remote access is not available in this build.";

// The base URL in effect (environment first), trailing slashes removed; "" when none.
std::string provision_base_url();
bool remote_access_available();

// Refusals of remote access that the user can act on (no PIN, no provisioning service).
class RemoteAccessRefused : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Throws RemoteAccessRefused unless the stored PIN may guard a dashboard on the internet: there
// is one, and it was set with at least REMOTE_PIN_MIN_LENGTH characters.
void require_pin_for_remote_access();
// Sets remote_access_enabled after that check, in one settings change (so that a short PIN
// stored at the same moment cannot slip in between). Throws RemoteAccessRefused.
void enable_remote_access();

// POSTs the install id to the provisioning service, stores the token (0600) and the tunnel's
// settings. Throws std::runtime_error with a user-facing message on failure.
nlohmann::json provision_tunnel(const std::string& install_id);

// Idempotent; never throws for a missing binary or token or a failed spawn (they land in the
// status).
TunnelStatus start_cloudflared();
// Safe to call repeatedly.
void stop_cloudflared();
TunnelStatus tunnel_status();

std::filesystem::path tunnel_token_path();
std::filesystem::path tunnel_log_path();
// The daemon's executable: CLOUDFLARED_BIN, the app home's bin/, then PATH. Throws
// KeyLookupError with how to install it.
std::filesystem::path find_cloudflared();

// The tunnel's public host name, when a tunnel is provisioned and remote access is switched
// on; "" otherwise. Requests for any other https host are not the tunnel's.
std::string active_tunnel_host();
// False for the provisioned tunnel's host while remote access is off; true for every other.
bool tunnel_host_admitted(const std::string& host);

// Whether the running daemon holds the client end of the connection that reached our
// `local_port` from `peer_ip`:`peer_port`: only then did the request come through the tunnel,
// and only then are the daemon's own headers about it believed. False without a daemon and
// where the system cannot tell.
bool tunnel_daemon_holds_connection(const std::string& peer_ip, uint16_t peer_port,
                                    uint16_t local_port);

namespace detail {
// The watchdog's clock and its poll interval (tests move a manual clock instead of sleeping).
void set_tunnel_clock(const support::Clock* clock);
// Stops the daemon and forgets every bit of module state. Tests only.
void reset_tunnel_state();
} // namespace detail

} // namespace backend
