#include "quillet_telemetry/client.h"

#include "quillet_telemetry/sentry.h"

#include "support/http_client.h"
#include "support/logging.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <random>
#include <thread>

namespace quillet_telemetry {
namespace {

support::Logger log_("quillet_telemetry.client");

constexpr std::chrono::seconds UPLOAD_TIMEOUT{10};

std::chrono::duration<double> seconds(double s) {
    return std::chrono::duration<double>(s);
}

} // namespace

double backoff_sleep_seconds(double current_backoff, double unit_random) {
    const double delay = std::min(current_backoff, BACKOFF_MAX_SECONDS);
    return delay + unit_random * (delay / 4.0);
}

double next_backoff(double current_backoff) {
    return std::min(current_backoff * 2.0, BACKOFF_MAX_SECONDS);
}

struct Telemetry::State {
    explicit State(TelemetryOptions o) : options(std::move(o)), sink(options.local_sink_path) {}

    const TelemetryOptions options;
    LocalSink sink;
    bool crash_reports_ready = false; // set once in the constructor

    std::mutex flush_mutex; // one upload round at a time, back-off sleep included
    std::atomic<double> backoff{BACKOFF_MIN_SECONDS};
    std::mt19937_64 rng{std::random_device{}()}; // under flush_mutex

    std::mutex mutex; // guards the fields below
    std::condition_variable wake;
    std::atomic<bool> stopping{false};
    bool shut_down = false;
    bool thread_started = false;
    std::thread thread;
    std::future<void> thread_done;
    // Crash reports wait here for the crash-report thread, so that the code that failed (a
    // request about to answer 500) never waits for the crash-report service.
    std::condition_variable crash_wake;
    std::deque<std::exception_ptr> crashes;
    bool crash_thread_started = false;
    std::thread crash_thread;
    std::future<void> crash_thread_done;

    bool uploads_enabled() const {
        return options.events_opt_in && options.ingest_url && !options.ingest_url->empty();
    }

    std::string thread_name() const { return "quillet-telemetry-flush-" + options.app_name; }

    // Waits on the shutdown signal; true when shutdown was signalled.
    bool wait_for_stop(double secs) {
        std::unique_lock lock(mutex);
        return wake.wait_for(lock, seconds(secs), [this] { return stopping.load(); });
    }

    void backoff_sleep() {
        const double unit = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
        wait_for_stop(backoff_sleep_seconds(backoff.load(), unit) * options.backoff_sleep_scale);
        backoff = next_backoff(backoff.load());
    }

    void upload_round() {
        std::lock_guard lock(flush_mutex);
        if (!uploads_enabled()) return;
        const auto rows = sink.fetch_pending(FLUSH_BATCH_SIZE);
        if (rows.empty()) {
            backoff = BACKOFF_MIN_SECONDS;
            return;
        }
        Json batch = Json::array();
        std::vector<int64_t> ids;
        for (const auto& row : rows) {
            Json item = Json::object();
            item["id"] = row.id;
            item["ts"] = row.ts;
            item["event_name"] = row.event_name;
            item["payload"] = Json::parse(row.payload_json);
            batch.push_back(std::move(item));
            ids.push_back(row.id);
        }
        Json body = Json::object();
        body["batch"] = std::move(batch);
        body["app_name"] = options.app_name;

        support::http::Request post;
        post.method = "POST";
        post.url = *options.ingest_url + "/events";
        post.headers = {{"Authorization", "Bearer " + options.install_id},
                        {"Content-Type", "application/json"}};
        post.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
        post.connect_timeout = UPLOAD_TIMEOUT;
        post.timeout = UPLOAD_TIMEOUT;
        // Shutdown must not wait for a slow server.
        post.cancelled = [this] { return stopping.load(); };

        support::http::Response reply;
        try {
            reply = support::http::perform(post);
        } catch (const std::exception& e) {
            log_.warning("ingest POST failed; will retry after backoff\n{}", e.what());
            backoff_sleep();
            return;
        }
        if (reply.status >= 500 && reply.status <= 599) {
            log_.warning("ingest returned {}; backing off", reply.status);
            backoff_sleep();
            return;
        }
        if (reply.status >= 400 && reply.status <= 499) {
            log_.error("ingest rejected batch with {}; dropping {} events", reply.status,
                       ids.size());
            sink.mark_uploaded(ids);
            return;
        }
        sink.mark_uploaded(ids);
        backoff = BACKOFF_MIN_SECONDS;
    }

    static void flush_loop(const std::shared_ptr<State>& self, std::promise<void> done) {
        // The kernel keeps 15 bytes of a thread name; the rest of the name is cut off.
        ::pthread_setname_np(::pthread_self(), self->thread_name().substr(0, 15).c_str());
        while (!self->wait_for_stop(self->options.flush_interval_seconds)) {
            try {
                self->upload_round();
            } catch (...) {
                log_.exception("flush iteration failed");
            }
        }
        done.set_value();
    }

    static void ensure_flush_thread(const std::shared_ptr<State>& self) {
        if (!self->uploads_enabled()) return;
        std::lock_guard lock(self->mutex);
        if (self->thread_started || self->shut_down) return;
        std::promise<void> done;
        self->thread_done = done.get_future();
        self->thread = std::thread(flush_loop, self, std::move(done));
        self->thread_started = true;
    }

    static void capture_exception(const std::shared_ptr<State>& self, std::exception_ptr error) {
        if (!self->crash_reports_ready || !error) return;
        {
            std::lock_guard lock(self->mutex);
            if (self->shut_down) return;
            self->crashes.push_back(std::move(error));
            if (!self->crash_thread_started) {
                std::promise<void> done;
                self->crash_thread_done = done.get_future();
                self->crash_thread = std::thread(crash_loop, self, std::move(done));
                self->crash_thread_started = true;
            }
        }
        self->crash_wake.notify_all();
    }

    // Sends queued crash reports until shutdown, then the ones still queued.
    static void crash_loop(const std::shared_ptr<State>& self, std::promise<void> done) {
        ::pthread_setname_np(::pthread_self(), "quillet-crash");
        for (;;) {
            std::deque<std::exception_ptr> batch;
            {
                std::unique_lock lock(self->mutex);
                self->crash_wake.wait(
                    lock, [&] { return self->stopping.load() || !self->crashes.empty(); });
                if (self->crashes.empty()) break;
                batch.swap(self->crashes);
            }
            for (const auto& error : batch) {
                try {
                    sentry_capture_exception(error);
                } catch (...) {
                    log_.exception("Sentry capture failed");
                }
            }
        }
        done.set_value();
    }
};

Telemetry::Telemetry(TelemetryOptions options)
    : state_(std::make_shared<State>(std::move(options))) {
    const auto& o = state_->options;
    if (o.crashes_opt_in && o.sentry_dsn && !o.sentry_dsn->empty()) {
        try {
            init_sentry({.dsn = *o.sentry_dsn,
                         .release = o.app_name + "@" + o.app_version,
                         .forbidden_fields = o.forbidden_fields});
            state_->crash_reports_ready = true;
        } catch (...) {
            // A malformed DSN must not keep the application from starting.
            log_.exception("Sentry init failed; crash reports stay off");
        }
    }
}

Telemetry::~Telemetry() {
    shutdown();
}

const TelemetryOptions& Telemetry::options() const {
    return state_->options;
}

void Telemetry::track(const BaseEvent& event) {
    Json payload = event.to_json();
    walk_for_forbidden(payload, state_->options.forbidden_fields);
    const auto& o = state_->options;
    if (!payload.contains("install_id")) payload["install_id"] = o.install_id;
    if (!payload.contains("app_name")) payload["app_name"] = o.app_name;
    if (!payload.contains("app_version")) payload["app_version"] = o.app_version;
    try {
        state_->sink.write(event.event_name(), payload);
    } catch (...) {
        log_.exception("Local sink write failed for {}", event.event_name());
        return;
    }
    try {
        State::ensure_flush_thread(state_);
    } catch (...) {
        log_.exception("flush thread could not be started");
    }
}

Json Telemetry::diagnostics(int limit) {
    return state_->sink.diagnostics(limit);
}

void Telemetry::capture_exception(std::exception_ptr error) {
    State::capture_exception(state_, std::move(error));
}

void Telemetry::install_excepthook() {
    if (state_->crash_reports_ready) install_sentry_terminate_handler();
}

void Telemetry::attach_to_web_app(WebApp& app) {
    std::shared_ptr<State> state = state_;
    app.add_json_route("GET", "/api/diagnostics", [state](const WebRequest&) {
        Json body = Json::object();
        body["events_opt_in"] = state->options.events_opt_in;
        body["crashes_opt_in"] = state->options.crashes_opt_in;
        body["install_id"] = state->options.install_id;
        body["recent"] = state->sink.diagnostics(100);
        return WebResponse{200, std::move(body)};
    });
    app.add_json_route("POST", "/api/_telemetry", [](const WebRequest& request) {
        const Json body = Json::parse(request.body, nullptr, /*allow_exceptions=*/false);
        if (body.is_discarded())
            return WebResponse{400, Json{{"detail", "Request body is not valid JSON."}}};
        std::string name = "None";
        if (body.is_object() && body.contains("event_name"))
            name = body["event_name"].is_string() ? body["event_name"].get<std::string>()
                                                  : body["event_name"].dump();
        log_.debug("client telemetry event {}", name);
        return WebResponse{200, Json{{"ok", true}}};
    });
    app.set_unhandled_error_hook(
        [state](std::exception_ptr error) { State::capture_exception(state, std::move(error)); });
}

void Telemetry::flush() {
    state_->upload_round();
}

void Telemetry::shutdown() {
    auto& s = *state_;
    std::thread thread, crash_thread;
    std::future<void> done, crash_done;
    {
        std::lock_guard lock(s.mutex);
        if (s.shut_down) return;
        s.shut_down = true;
        s.stopping = true;
        thread = std::move(s.thread);
        done = std::move(s.thread_done);
        crash_thread = std::move(s.crash_thread);
        crash_done = std::move(s.crash_thread_done);
    }
    s.wake.notify_all();
    s.crash_wake.notify_all();
    // Reports already queued still go out, within the same wait as the flush thread.
    if (crash_thread.joinable()) {
        if (crash_done.wait_for(seconds(SHUTDOWN_JOIN_SECONDS)) == std::future_status::ready) {
            crash_thread.join();
        } else {
            log_.warning("crash-report thread did not finish in time; leaving it behind");
            crash_thread.detach(); // it holds its own reference to the state
        }
    }
    if (thread.joinable()) {
        if (done.wait_for(seconds(SHUTDOWN_JOIN_SECONDS)) == std::future_status::ready) {
            thread.join();
        } else {
            log_.warning("flush thread did not stop in time; leaving it behind");
            thread.detach(); // it holds its own reference to the state
        }
    }
    s.sink.close();
}

double Telemetry::current_backoff() const {
    return state_->backoff.load();
}

bool Telemetry::flush_thread_started() const {
    std::lock_guard lock(state_->mutex);
    return state_->thread_started;
}

std::string Telemetry::flush_thread_name() const {
    return state_->thread_name();
}

} // namespace quillet_telemetry
