#pragma once
// The telemetry client inside the web application: its start-up and shutdown steps, its
// routes and error hook, and recording through the application's client.
#include "web/app.h"

#include "quillet_telemetry/client.h"

namespace backend::web {

// The start-up step: build the client with the application's declared version, attach its
// routes and error hook, store it on the application state and record AppStarted.
void start_telemetry(App& app);
// The shutdown step: shuts the application's client down.
void stop_telemetry(App& app);

// Adds the client's routes and unhandled-error hook to the application.
void attach_telemetry(App& app, quillet_telemetry::Telemetry& telemetry);

// Records through the application's client; never throws (see backend::track_safe).
void track_safe(App& app, const quillet_telemetry::BaseEvent& event) noexcept;

} // namespace backend::web
