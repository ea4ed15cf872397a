/*
 * Runs the cloudflared daemon as a child process, restarts it when it dies, and manages the
 * settings that open the dashboard to remote access. Provisioning stores a token and a host name;
 * a start reads both, refuses without a PIN and launches a watchdog thread, which polls the child
 * and starts it again after a growing pause until too many crashes fall within one window. Child,
 * status and thread live in one shared state under its mutex, while the stop event has its own
 * lock so that a stop can wake the watchdog before it takes that mutex. The host checks at the end
 * read the stored settings afresh.
 */
#include "tunnel.h"

#include "auth.h"
#include "constants.h"
#include "errors.h"
#include "paths.h"
#include "runtime_settings.h"
#include "telemetry_init.h"
#include "telemetry_schema.h"
#include "support/background.h"
#include "support/env.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/logging.h"
#include "support/socket_owner.h"
#include "support/subprocess.h"
#include "support/text.h"
#include "support/url.h"

#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#ifndef NIMBAL_DEFAULT_PROVISION_URL
#define NIMBAL_DEFAULT_PROVISION_URL ""
#endif

namespace backend {
namespace fs = std::filesystem;

// The build can set this address through the macro; provision_base_url prefers the environment
// variable when that is not empty.
const char* const DEFAULT_PROVISION_URL = NIMBAL_DEFAULT_PROVISION_URL;
using namespace std::chrono_literals;

namespace {

support::Logger log_("backend.tunnel");

// The watchdog notices an exit up to this much late; until then tunnel_status looks at the child
// itself.
constexpr auto POLL_INTERVAL = 2s;
// The warning in stop_cloudflared spells out the 5 seconds, so change both together.
constexpr auto STOP_GRACE = 5s;

const char* NOT_FOUND_MESSAGE =
    "cloudflared binary not found. Install Cloudflare's cloudflared so that it is on the PATH "
    "(see https://developers.cloudflare.com/cloudflare-one/connections/connect-networks/"
    "downloads/), or set CLOUDFLARED_BIN to its full path.";

// Null, numbers and other non-strings become an empty string, so callers have a single case to
// test for "not there".
std::string text_of(const nlohmann::json& v) {
    return v.is_string() ? v.get<std::string>() : std::string();
}

double epoch_seconds(support::TimePoint t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// The stop event: its own lock, so that a stop wakes a waiting watchdog at once.
struct StopEvent {
    std::mutex mutex;
    std::condition_variable cv;
    bool set = false;

    void raise() {
        {
            std::lock_guard lock(mutex);
            set = true;
        }
        // Notified after the lock is released, so the woken thread can take the mutex straight
        // away.
        cv.notify_all();
    }
    void clear() {
        std::lock_guard lock(mutex);
        set = false;
    }
    bool is_set() {
        std::lock_guard lock(mutex);
        return set;
    }
    // Waits `span` on the clock; true when the event was raised.
    bool wait(const support::Clock& clock, std::chrono::microseconds span) {
        std::unique_lock lock(mutex);
        const auto deadline = clock.now() + span;
        // A condition variable may wake without cause, so both the flag and the deadline are
        // tested again each time round. The deadline is reckoned on the clock passed in, which
        // lets a substitute clock drive the wait.
        while (!set && clock.now() < deadline)
            clock.wait_until(lock, cv, deadline);
        return set;
    }
};

struct TunnelState {
    // Guards the other members except the stop event, which locks itself. The event's lock may be
    // taken while this one is held, as start_locked does; taking this one while holding the
    // event's would risk a deadlock.
    std::mutex mutex;
    std::unique_ptr<support::ChildHandle> child;
    TunnelStatus status;
    std::thread watchdog;
    bool watchdog_alive = false;
    std::optional<bool> last_reported;
    StopEvent stop;
    const support::Clock* clock = nullptr;

    const support::Clock& time() const { return clock ? *clock : support::process_clock(); }
};

TunnelState& state() {
    // Deliberately not deleted: destroying a std::thread that is still joinable at exit would end
    // the process through std::terminate.
    static TunnelState* s = new TunnelState(); // outlives every thread that may use it
    return *s;
}

// Reports a change of the daemon's liveness to telemetry (a local write); called under the lock.
void report(TunnelState& s, bool running, bool unexpected) {
    // Only changes are sent, and the first report always is. A crash that the watchdog repairs
    // sends nothing: the last report was "running", and the restart reports "running" again.
    if (s.last_reported && *s.last_reported == running) return;
    s.last_reported = running;
    telemetry::TunnelStatusChanged::Fields f{.running = running};
    if (unexpected) f.error_kind = telemetry::ErrorKind::TunnelDown;
    track_safe_global(telemetry::TunnelStatusChanged(f));
}

std::string read_token() {
    // A missing file and one with nothing but white space give the same error, which start_locked
    // turns into a refused status. The trim also takes off the line break that provision_tunnel
    // writes.
    const auto text = support::read_file(tunnel_token_path());
    const std::string token = text ? support::trim(*text) : std::string();
    if (token.empty()) throw KeyLookupError(TOKEN_MISSING_MESSAGE);
    return token;
}

std::string stored_hostname() {
    return text_of(load_runtime_settings()["tunnel_subdomain"]);
}

// The daemon's log grows across runs; past the limit the old one is kept as .1 and the
// daemon starts a new one.
void rotate_log_if_large(const fs::path& log) {
    std::error_code ec;
    fs::create_directories(log.parent_path(), ec);
    // On an error file_size returns the largest possible number, which would pass the size test,
    // so the error code is checked after it. The rename replaces an earlier .1, so at most two
    // logs are kept.
    if (fs::is_regular_file(log, ec) && fs::file_size(log, ec) > TUNNEL_LOG_LIMIT_BYTES && !ec)
        fs::rename(log, fs::path(log.string() + ".1"), ec);
}

// The name goes into the site address, so characters such as a slash, a colon or a space are
// refused; 253 is the longest a DNS name can be. The cast is needed because isalnum is undefined
// for negative char values.
bool is_dns_name(const std::string& host) {
    if (host.empty() || host.size() > 253) return false;
    for (char c : host)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.')) return false;
    return host.front() != '.' && host.front() != '-';
}

void watchdog_loop();

// Under the lock.
TunnelStatus start_locked(TunnelState& s) {
    // A second start while the daemon runs changes nothing and returns the present status.
    if (s.child && s.child->running()) return s.status;

    // Every failed start ends here: the status keeps the reason for tunnel_status to show, and
    // telemetry hears of an unexpected outage unless the tunnel was already reported as down.
    auto refuse = [&](const std::string& why, const std::string& hostname) {
        s.status = TunnelStatus{.enabled = true, .running = false, .hostname = hostname,
                                .last_error = why};
        report(s, false, true);
        return s.status;
    };
    // Without a PIN the tunnel would publish an open mail dashboard to the internet.
    if (!pin_configured()) return refuse(PIN_REQUIRED_MESSAGE, stored_hostname());

    fs::path binary;
    std::string token;
    try {
        binary = find_cloudflared();
        token = read_token();
    } catch (const KeyLookupError& e) {
        return refuse(e.what(), stored_hostname());
    }

    const fs::path log = tunnel_log_path();
    // Done before the spawn, because a running daemon would go on writing to the renamed file it
    // holds open.
    rotate_log_if_large(log);
    const char* protocol_env = std::getenv("CLOUDFLARED_PROTOCOL");
    const std::string protocol = protocol_env ? protocol_env : "http2";
    // The token goes to the daemon through its environment (TUNNEL_TOKEN, which the daemon
    // reads as --token): a command line is readable by every user of the machine.
    pid_t pid = 0;
    try {
        pid = support::spawn_process(
            {binary.string(), "tunnel", "run", "--protocol", protocol},
            support::SpawnOptions{
                .output = log, .new_session = true, .env = {{"TUNNEL_TOKEN", token}}});
    } catch (const std::exception& e) {
        return refuse(std::string("spawn failed: ") + e.what(), "");
    }
    s.child = std::make_unique<support::ChildHandle>(pid);
    // The event may still be raised from an earlier stop. Left so, it would end the watchdog at
    // its next wait and the new daemon would run unwatched.
    s.stop.clear();
    // A whole new status, so the error text and crash count of an earlier run go back to their
    // defaults.
    s.status = TunnelStatus{.enabled = true, .running = true, .hostname = stored_hostname(),
                            .started_at = epoch_seconds(s.time().now())};
    report(s, true, false);
    // A finished thread stays joinable, and assigning over it would terminate the process, hence
    // the join. It cannot block for long under the lock, as the thread clears the flag in its last
    // locked step. When the watchdog itself restarts the daemon the flag is still true, so it
    // never joins itself.
    if (!s.watchdog_alive) {
        if (s.watchdog.joinable()) s.watchdog.join(); // it has ended already
        s.watchdog_alive = true;
        s.watchdog = std::thread(watchdog_loop);
    }
    log_.info("cloudflared started (pid={}, hostname={})", pid, s.status.hostname);
    return s.status;
}

void watchdog_loop() {
    support::set_thread_name("cloudflared-watchdog");
    TunnelState& s = state();
    // Kept in the thread, so a watchdog started after a crash loop begins with an empty list.
    std::vector<double> crashes;
    // After a stop the thread ends, unless a start came in between: then it watches the new
    // daemon (that start saw this thread alive and started no other).
    auto ends_after_stop = [&s] {
        // The flag is cleared under the same lock under which start_locked tests it. A start
        // therefore either comes first and keeps this thread, or comes later and finds that it
        // needs a new one.
        std::lock_guard lock(s.mutex);
        if (s.child && !s.stop.is_set()) return false;
        s.watchdog_alive = false;
        return true;
    };
    for (;;) {
        if (s.stop.wait(s.time(), POLL_INTERVAL)) {
            if (ends_after_stop()) return;
            continue;
        }
        int code = 0;
        double started_at = 0;
        {
            std::lock_guard lock(s.mutex);
            // A stop can find the event cleared again by a restart that was already under way. The
            // missing child then tells the thread that the daemon was stopped.
            if (!s.child) {
                s.watchdog_alive = false;
                return;
            }
            if (s.child->running()) continue;
            code = s.child->exit_code().value_or(-1);
            started_at = s.status.started_at;
        }
        const double now = epoch_seconds(s.time().now());
        log_.warning("cloudflared exited (code={}, ran {:.1f}s)", code, now - started_at);
        // Old crashes are dropped before counting, so a daemon that fails now and then over a long
        // time is restarted each time; only crashes close together add up.
        std::erase_if(crashes, [&](double t) { return now - t > RESTART_WINDOW_SECONDS; });
        crashes.push_back(now);
        const int n = static_cast<int>(crashes.size());
        // The comparison is strict: RESTART_LIMIT crashes within the window are each followed by a
        // restart, and the next one gives up.
        if (n > RESTART_LIMIT) {
            const int window = static_cast<int>(RESTART_WINDOW_SECONDS);
            log_.error("cloudflared crashed {} times within {}s; giving up until the next start",
                       n, window);
            std::lock_guard lock(s.mutex);
            s.status = TunnelStatus{.enabled = true, .running = false,
                                    .hostname = s.status.hostname,
                                    .last_error = "crash loop (" + std::to_string(n) + "\u00d7 in " +
                                                  std::to_string(window) + "s)",
                                    .crash_count = n};
            report(s, false, true);
            s.watchdog_alive = false;
            return;
        }
        // The pause grows with the crashes in the window: 2 seconds after the first, 4 after the
        // second, and 30 from the fifteenth on. Waiting on the event lets a stop cut it short.
        if (s.stop.wait(s.time(), std::chrono::seconds(std::min(2 * n, 30)))) {
            if (ends_after_stop()) return;
            continue;
        }
        log_.info("restarting cloudflared (attempt {})", n + 1);
        // Takes the state's mutex itself, so it must be called with that mutex free; std::mutex
        // cannot be locked twice by one thread.
        start_cloudflared();
    }
}

} // namespace

std::string provision_base_url() {
    std::string base = support::env_get("SORVANE_PROVISION_URL");
    if (base.empty()) base = DEFAULT_PROVISION_URL;
    // Removes every trailing slash, since provision_tunnel appends its path with a slash of its
    // own.
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    return base;
}

bool remote_access_available() {
    return !provision_base_url().empty();
}

namespace {

void require_pin_in(const ordered_json& settings) {
    const auto& hash = settings["access_pin_hash"];
    if (!hash.is_string() || hash.get_ref<const std::string&>().empty())
        throw RemoteAccessRefused(PIN_REQUIRED_MESSAGE);
    // The length of a PIN cannot be read from its hash, so a separate flag records it. Anything
    // but a true value, a null included, counts as too short.
    if (settings["access_pin_long"] != true) throw RemoteAccessRefused(LONGER_PIN_REQUIRED_MESSAGE);
}

} // namespace

void require_pin_for_remote_access() {
    require_pin_in(load_runtime_settings());
}

void enable_remote_access() {
    mutate_runtime_settings([](ordered_json& s) {
        // The check works on the same settings object that is then changed, and it throws before
        // the assignment, so a refusal leaves the switch as it was.
        require_pin_in(s);
        s["remote_access_enabled"] = true;
    });
}

fs::path tunnel_token_path() {
    return credentials_dir() / "cloudflared.token";
}

fs::path tunnel_log_path() {
    return app_home() / "logs" / "cloudflared.log";
}

// Looks at CLOUDFLARED_BIN first, then in the app's own bin folder, then along the PATH. A
// variable that names no regular file is passed over rather than reported, so another binary may
// be used instead.
fs::path find_cloudflared() {
    std::error_code ec;
    const std::string from_env = support::env_get("CLOUDFLARED_BIN");
    if (!from_env.empty() && fs::is_regular_file(from_env, ec)) return from_env;
    const char* name = current_platform() == Platform::Windows ? "cloudflared.exe" : "cloudflared";
    const fs::path shipped = app_home() / "bin" / name;
    if (fs::is_regular_file(shipped, ec)) return shipped;
    std::stringstream path(support::env_get("PATH"));
    std::string dir;
    while (std::getline(path, dir, ':')) {
        // An empty PATH entry traditionally means the current directory; skipping it keeps the
        // search to named directories.
        if (dir.empty()) continue;
        const fs::path candidate = fs::path(dir) / name;
        if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    throw KeyLookupError(NOT_FOUND_MESSAGE);
}

// Asks the service for a tunnel, then stores the token in a file and the rest in the settings,
// where a later start finds them. It does not start the daemon. An unreachable service, an error
// status or a missing token ends in a runtime_error, and a malformed answer in another exception
// type.
nlohmann::json provision_tunnel(const std::string& install_id) {
    const std::string base = provision_base_url();
    if (base.empty()) throw RemoteAccessRefused(REMOTE_ACCESS_UNAVAILABLE_MESSAGE);
    support::http::Response answer;
    try {
        support::http::Request request;
        request.method = "POST";
        request.url = base + "/provision";
        request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
        request.body = nlohmann::json{{"install_id", install_id}, {"app_version", VERSION}}.dump();
        request.timeout = std::chrono::milliseconds(
            static_cast<long long>(PROVISION_TIMEOUT_SECONDS * 1000));
        answer = support::http::perform(request);
    } catch (const support::http::TransportError& e) {
        throw std::runtime_error(std::string("Could not reach provisioning service: ") + e.what());
    }
    if (answer.status >= 400) {
        // The raw body serves as the message unless it is a JSON object with an error entry.
        // Status 429 with the error "quota" reads "Provisioning failed (429): quota".
        std::string detail = answer.body;
        try {
            const auto body = nlohmann::json::parse(answer.body);
            if (body.is_object() && body.contains("error"))
                detail = body["error"].is_string() ? body["error"].get<std::string>()
                                                   : body["error"].dump();
        } catch (const nlohmann::json::exception&) {
        }
        throw std::runtime_error("Provisioning failed (" + std::to_string(answer.status) +
                                 "): " + detail);
    }
    // Not JSON, or no host name: a fault of the service, answered as a server error.
    const nlohmann::json body = nlohmann::json::parse(answer.body);
    if (!body.is_object()) throw std::logic_error("provisioning response is not a JSON object");
    const std::string token = text_of(body.value("tunnel_token", nlohmann::json()));
    if (token.empty())
        throw std::runtime_error("Provisioning succeeded but no tunnel_token in response");

    std::error_code ec;
    fs::create_directories(tunnel_token_path().parent_path(), ec);
    // Readable and writable by the owner alone, because whoever holds the token can run the
    // tunnel.
    support::atomic_write_file(tunnel_token_path(), token + "\n", fs::perms(0600));

    const std::string hostname = text_of(body.value("hostname", nlohmann::json()));
    if (!is_dns_name(hostname))
        throw std::logic_error("provisioning response has no valid hostname");
    // Stored together once the host name has passed its check; tunnel_subdomain holds the full
    // host name, the value that tunnel_host_admitted compares with a request's host.
    save_runtime_settings({{"tunnel_id", text_of(body.value("tunnel_id", nlohmann::json()))},
                           {"tunnel_subdomain", hostname},
                           {"remote_access_enabled", true},
                           {"site_url", "https://" + hostname}});
    return body;
}

TunnelStatus start_cloudflared() {
    TunnelState& s = state();
    std::lock_guard lock(s.mutex);
    return start_locked(s);
}

void stop_cloudflared() {
    TunnelState& s = state();
    // Raised before the mutex is taken, so a watchdog in its poll or pause wakes at once instead
    // of after the wait for the daemon to exit.
    s.stop.raise();
    std::lock_guard lock(s.mutex);
    if (!s.child) {
        // With no daemon to end, this still clears the message of an earlier refused start.
        s.status = TunnelStatus{};
        return;
    }
    try {
        if (!s.child->terminate(STOP_GRACE)) {
            log_.warning("cloudflared did not exit within 5s; killing");
            s.child->kill();
        }
    } catch (const std::exception& e) {
        log_.error("cloudflared stop failed: {}", e.what());
    }
    // Dropped even if ending the daemon threw, so the state no longer counts it as ours. The
    // watchdog is not joined here; it ends by itself.
    s.child.reset();
    s.status = TunnelStatus{};
    report(s, false, false);
}

TunnelStatus tunnel_status() {
    TunnelState& s = state();
    std::lock_guard lock(s.mutex);
    if (s.child && s.child->running()) return s.status;
    // The stored status can still say "running" between a crash and the watchdog's next look. The
    // correction is made on a copy, which leaves the shared status to start, stop and the
    // watchdog.
    TunnelStatus copy = s.status;
    copy.running = false;
    if (copy.last_error.empty()) copy.last_error = "cloudflared exited";
    return copy;
}

std::string active_tunnel_host() {
    const auto settings = load_runtime_settings();
    // A value that is not a boolean counts as switched off.
    if (!settings["remote_access_enabled"].is_boolean() ||
        !settings["remote_access_enabled"].get<bool>())
        return "";
    return text_of(settings["tunnel_subdomain"]);
}

bool tunnel_host_admitted(const std::string& host) {
    // This machine's own names are never the tunnel's: no settings read for them, which are
    // the dashboard's every request.
    if (host.empty() || host == "localhost" || host == "127.0.0.1" || host == "[::1]") return true;
    const auto settings = load_runtime_settings();
    const std::string tunnel = text_of(settings["tunnel_subdomain"]);
    // Only the stored tunnel name can be turned away, and only while remote access is off; any
    // other host is admitted as far as this check goes. Case is ignored, as in DNS.
    if (tunnel.empty() || !support::iequals(host, tunnel)) return true;
    return settings["remote_access_enabled"] == true;
}

bool tunnel_daemon_holds_connection(const std::string& peer_ip, uint16_t peer_port,
                                    uint16_t local_port) {
    pid_t daemon = 0;
    {
        // The lock covers only the reading of the process id, so the socket lookup below does not
        // hold up a start, stop or status call.
        TunnelState& s = state();
        std::lock_guard lock(s.mutex);
        if (!s.child || !s.child->running()) return false;
        daemon = s.child->pid();
    }
    return support::process_holds_tcp_client(daemon, peer_ip, peer_port, local_port);
}

namespace detail {

void set_tunnel_clock(const support::Clock* clock) {
    TunnelState& s = state();
    std::lock_guard lock(s.mutex);
    // A null pointer brings back the process clock, through time().
    s.clock = clock;
}

void reset_tunnel_state() {
    stop_cloudflared();
    TunnelState& s = state();
    std::thread watchdog;
    {
        std::lock_guard lock(s.mutex);
        // Moved out so that the join happens without the mutex: the watchdog needs that mutex to
        // finish, and joining while holding it would deadlock.
        watchdog = std::move(s.watchdog);
    }
    if (watchdog.joinable()) watchdog.join();
    std::lock_guard lock(s.mutex);
    s.child.reset();
    s.status = TunnelStatus{};
    s.watchdog_alive = false;
    // Forgetting the last report makes the next one go out whatever its value.
    s.last_reported.reset();
    s.stop.clear();
}

} // namespace detail

} // namespace backend
