#include "support/running_app.h"

#include "scheduler.h"
#include "web/main.h"

namespace testsupport {

RunningApp::RunningApp() : frozen_clock_(pacific(2026, 3, 1, 3)) {
    if (const auto* installed = backend::set_scheduler_clock(&frozen_clock_))
        backend::set_scheduler_clock(installed);
    else
        froze_scheduler_clock_ = true;
    app_ = backend::web::create_app();
    app_->run_startup();
    auto* app = app_.get();
    backend::web::HttpLimits limits;
    limits.max_body_bytes = app->largest_body_limit();
    server_ = std::make_unique<backend::web::ThreadedHttpServer>(
        [app](backend::web::Request req, backend::web::Respond respond) {
            app->handle(std::move(req), std::move(respond));
        },
        "127.0.0.1", 0, limits);
    server_->start();
    app_->set_listening_port(static_cast<uint16_t>(server_->port()));
}

RunningApp::~RunningApp() {
    server_->stop();
    app_->run_shutdown();
    if (froze_scheduler_clock_) backend::set_scheduler_clock(nullptr);
}

std::string RunningApp::url(const std::string& path) const {
    return server_->base_url() + path;
}

support::http::Response RunningApp::get(const std::string& path,
                                        support::http::Headers headers) const {
    return support::http::perform(
        {.method = "GET", .url = url(path), .headers = std::move(headers)});
}

support::http::Response RunningApp::send(const std::string& method, const std::string& path,
                                         const std::string& body,
                                         support::http::Headers headers) const {
    bool has_type = false;
    for (const auto& [k, v] : headers)
        if (k == "Content-Type") has_type = true;
    // Like the dashboard: every state-changing request says it carries JSON, body or not.
    if (!has_type && (!body.empty() || (method != "GET" && method != "HEAD")))
        headers.emplace_back("Content-Type", "application/json");
    return support::http::perform(
        {.method = method, .url = url(path), .headers = std::move(headers), .body = body});
}

std::string session_cookie_from(const support::http::Response& response) {
    for (const auto& [k, v] : response.headers) {
        if (k != "set-cookie" || v.rfind("session=", 0) != 0) continue;
        return v.substr(8, v.find(';') - 8);
    }
    return "";
}

} // namespace testsupport
