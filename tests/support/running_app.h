#pragma once
// The product's web application served on an ephemeral loopback port, with its start-up and
// shutdown steps, for tests that speak real HTTP to it. Create a TempAppHome first.
// Unless the test installed a scheduler clock of its own, the scheduler and the start-up
// catch-up read a clock frozen at 03:00 of a Sunday (Pacific), so that no briefing fires or
// is caught up by itself while a test runs.
#include "support/http_client.h"
#include "support/manual_clock.h"
#include "web/app.h"
#include "web/server.h"

#include <memory>
#include <string>

namespace testsupport {

class RunningApp {
  public:
    RunningApp();
    ~RunningApp();

    std::string url(const std::string& path) const;
    int port() const { return server_->port(); }
    backend::web::App& app() { return *app_; }

    support::http::Response get(const std::string& path, support::http::Headers headers = {}) const;
    // Sends `body` with Content-Type application/json unless headers name another one (also
    // without a body, for every method but GET and HEAD, as the dashboard does).
    support::http::Response send(const std::string& method, const std::string& path,
                                 const std::string& body = "",
                                 support::http::Headers headers = {}) const;

  private:
    ManualClock frozen_clock_;
    bool froze_scheduler_clock_ = false;
    std::unique_ptr<backend::web::App> app_;
    std::unique_ptr<backend::web::ThreadedHttpServer> server_;
};

// The value of the "session" cookie a response sets ("" when it sets none).
std::string session_cookie_from(const support::http::Response& response);

} // namespace testsupport
