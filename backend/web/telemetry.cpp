#include "web/telemetry.h"

#include "telemetry_init.h"

namespace backend::web {
namespace {

// The telemetry package's view of the web application.
class AppAdapter final : public quillet_telemetry::WebApp {
  public:
    explicit AppAdapter(App& app) : app_(app) {}

    void add_json_route(const std::string& method, const std::string& path,
                        quillet_telemetry::WebHandler handler) override {
        RouteOptions options;
        options.body = method == "GET" ? BodyKind::None : BodyKind::Json;
        app_.route(
            method, path,
            [handler = std::move(handler)](Request& request, RequestContext&) {
                auto answer = handler({request.method, request.path, request.body});
                return Response::json(answer.status, answer.body);
            },
            options);
    }

    void set_unhandled_error_hook(std::function<void(std::exception_ptr)> hook) override {
        app_.set_exception_hook(
            [hook = std::move(hook)](const Request&, std::exception_ptr error) { hook(error); });
    }

  private:
    App& app_;
};

} // namespace

void attach_telemetry(App& app, quillet_telemetry::Telemetry& telemetry) {
    AppAdapter adapter(app);
    telemetry.attach_to_web_app(adapter);
}

void start_telemetry(App& app) {
    auto client = build_telemetry(app.version());
    attach_telemetry(app, *client);
    app.state().telemetry = client;
    client->track(telemetry::AppStarted({.os = detect_os()}));
}

// Events recorded after this (the tunnel's stop comes later) are dropped quietly instead of
// failing against a closed store.
void stop_telemetry(App& app) {
    if (auto client = app.state().telemetry) {
        client->shutdown();
        if (get_telemetry() == client) reset_telemetry();
    }
}

void track_safe(App& app, const quillet_telemetry::BaseEvent& event) noexcept {
    backend::track_safe(app.state().telemetry, event);
}

} // namespace backend::web
