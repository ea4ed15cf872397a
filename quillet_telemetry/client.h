#pragma once
// The telemetry client an application constructs once. Every event is written to the local
// store first, on the caller's thread; a background thread uploads queued rows in batches only
// when the user opted in to usage data and an ingest address is configured.
#include "quillet_telemetry/local_sink.h"
#include "quillet_telemetry/schema.h"
#include "quillet_telemetry/web_app.h"

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace quillet_telemetry {

inline constexpr double FLUSH_INTERVAL_SECONDS = 30.0;
inline constexpr int FLUSH_BATCH_SIZE = 100;
inline constexpr double BACKOFF_MIN_SECONDS = 5.0;
inline constexpr double BACKOFF_MAX_SECONDS = 300.0;
// How long shutdown waits for the flush thread before leaving it behind.
inline constexpr double SHUTDOWN_JOIN_SECONDS = 5.0;

struct TelemetryOptions {
    std::string install_id; // also the bearer credential of uploads
    std::string app_name;
    std::string app_version;
    std::filesystem::path local_sink_path;
    std::optional<std::string> ingest_url; // none or empty: local-only
    std::optional<std::string> sentry_dsn;
    bool events_opt_in = false;
    bool crashes_opt_in = false;
    FieldSet forbidden_fields = FORBIDDEN_DEFAULT;
    // The uploader's clock, which tests shorten to see minutes of behaviour in milliseconds;
    // the product keeps the defaults. The back-off values themselves (5, 10, … 300 seconds)
    // are unchanged by the scale; only the time actually slept is multiplied by it.
    double flush_interval_seconds = FLUSH_INTERVAL_SECONDS;
    double backoff_sleep_scale = 1.0;
};

class Telemetry {
  public:
    // Initialises crash reports when they are opted in and a DSN is set.
    explicit Telemetry(TelemetryOptions options);
    ~Telemetry(); // shuts down
    Telemetry(const Telemetry&) = delete;
    Telemetry& operator=(const Telemetry&) = delete;

    const TelemetryOptions& options() const;

    // Records one event. Throws ForbiddenFieldError when its payload holds a forbidden key
    // (nothing is written then); a failing local store is logged, never thrown.
    void track(const BaseEvent& event);
    // The latest rows of the local store, newest first.
    Json diagnostics(int limit = 100);
    // Reports an error to the crash-report service when crash reports are opted in and a DSN
    // is set; otherwise does nothing. The report is sent from a background thread of the
    // client (shutdown still sends the queued ones); failures are logged.
    void capture_exception(std::exception_ptr error);
    // Under the same conditions, reports uncaught exceptions before the previous handler runs.
    void install_excepthook();
    // Adds GET /api/diagnostics, POST /api/_telemetry and the unhandled-error hook.
    void attach_to_web_app(WebApp& app);
    // One upload round, now, on the calling thread.
    void flush();
    // Ends the flush thread (waiting at most SHUTDOWN_JOIN_SECONDS) and closes the store; an
    // upload in flight is abandoned. Uploads nothing. Safe to call more than once.
    void shutdown();

    // The back-off the next failure will sleep (before jitter), in seconds.
    double current_backoff() const;
    bool flush_thread_started() const;
    // "quillet-telemetry-flush-" followed by the application name. The operating system keeps
    // only the first 15 bytes of a thread name, so that is what debuggers show.
    std::string flush_thread_name() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

// The length of one back-off sleep before scaling: the current back-off capped at
// BACKOFF_MAX_SECONDS, plus `unit_random` (in [0, 1)) times a quarter of that.
double backoff_sleep_seconds(double current_backoff, double unit_random);
// The back-off after a failure: doubled, capped at BACKOFF_MAX_SECONDS.
double next_backoff(double current_backoff);

} // namespace quillet_telemetry
