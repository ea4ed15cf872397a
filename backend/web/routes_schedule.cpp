// The briefing's schedule, its health and the operating-system wake.
#include "briefing_health.h"
#include "scheduler.h"
#include "wake_schedule.h"
#include "web/routes.h"
#include "web/schemas.h"

using namespace support;

namespace backend::web {
namespace {

using Json = nlohmann::ordered_json;

Json schedule_json(const BriefingSchedule& s, const std::string& next_fire) {
    return {{"hour", s.hour},
            {"minute", s.minute},
            {"weekdays_only", s.weekdays_only},
            {"next_fire", next_fire},
            // Beyond hour, minute and days: whether the briefing fires by itself at all.
            {"enabled", s.enabled}};
}

// `enabled` left out keeps the stored choice: a request that only moves the time never
// resumes a paused briefing.
BriefingSchedule read_schedule_request(const Request& request) {
    BodyReader body(request);
    if (!body.has("hour")) body.add_problem("hour", "Field required", "missing");
    BriefingSchedule s;
    s.hour = static_cast<int>(body.integer("hour", 0, 0, 23));
    s.minute = static_cast<int>(body.integer("minute", 0, 0, 59));
    s.weekdays_only = body.boolean("weekdays_only", true);
    s.enabled = body.boolean("enabled", read_briefing_schedule().enabled);
    body.finish();
    return s;
}

Json zoned_or_null(const std::optional<ZonedTime>& z) {
    return z ? Json(iso_format_offset(*z)) : Json(nullptr);
}

Json health_json(const BriefingHealth& h) {
    const auto next = next_briefing_fire();
    return {{"state", h.state},
            {"scheduled_at", zoned_or_null(h.scheduled_at)},
            {"last_run_at", zoned_or_null(h.last_run_at)},
            {"can_catch_up", h.can_catch_up},
            {"next_fire", next ? Json(format_next_fire_short(*next)) : Json(nullptr)},
            // Beyond the five members above: the latest run's error, so that the status line
            // can say why it failed, and whether the briefing is paused.
            {"last_run_error", h.last_run_error ? Json(*h.last_run_error) : Json(nullptr)},
            {"enabled", read_briefing_schedule().enabled}};
}

Json wake_status_json(const WakeStatus& s) {
    Json body = {{"supported", s.supported}, {"enabled", s.enabled}, {"detail", s.detail}};
    if (s.alternative) body["alternative"] = *s.alternative;
    return body;
}

} // namespace

void register_schedule_routes(App& app) {
    app.route("GET", "/api/setup/briefing-schedule", [](Request&, RequestContext&) {
        return Response::json(schedule_json(read_briefing_schedule(), ""));
    });

    app.route(
        "PUT", "/api/setup/briefing-schedule",
        [](Request& req, RequestContext&) {
            const BriefingSchedule schedule = read_schedule_request(req);
            save_briefing_schedule(schedule);
            return Response::json(schedule_json(schedule, rebuild_briefing_job().next_fire));
        },
        RouteOptions{.body = BodyKind::Json});

    app.route("GET", "/api/briefing/health",
              [](Request&, RequestContext&) { return Response::json(health_json(health())); });

    app.route("GET", "/api/briefing/wake", [](Request&, RequestContext&) {
        return Response::json(wake_status_json(wake_status()));
    });

    app.route("POST", "/api/briefing/wake/enable", [](Request&, RequestContext&) {
        const BriefingSchedule s = read_briefing_schedule();
        const WakeResult r = enable_wake(s.hour, s.minute, s.weekdays_only);
        if (!r.ok) return Response::detail(400, r.message);
        return Response::json(Json{{"ok", true}, {"detail", r.message}});
    });

    app.route("POST", "/api/briefing/wake/disable", [](Request&, RequestContext&) {
        const WakeResult r = disable_wake();
        if (!r.ok) return Response::detail(400, r.message);
        return Response::json(Json{{"ok", true}});
    });
}

} // namespace backend::web
