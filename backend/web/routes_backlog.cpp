// The backlog sweep: start a sweep of a date window, and the status of recent sweeps.
#include "backlog.h"
#include "config.h"
#include "database.h"
#include "support/timeutil.h"
#include "web/routes.h"
#include "web/schemas.h"

using namespace support;
using ojson = nlohmann::ordered_json;

namespace backend::web {
namespace {

ojson status_json(const BacklogRun& run) {
    // A queued or running row that no sweep holds or awaits was interrupted (its process
    // ended): starting the same window again takes it up where it stopped.
    const bool interrupted = (run.state == "running" || run.state == "queued") &&
                             !backlog_window_active(run.account_name, run.since, run.until);
    return {{"run_id", run.id},
            {"account_name", run.account_name},
            {"state", run.state},
            {"since", stored_time(run.since)},
            {"until", stored_time(run.until)},
            {"started_at", stored_time(run.started_at)},
            {"finished_at", stored_time(run.finished_at)},
            {"processed_count", run.processed_count},
            {"skipped_count", run.skipped_count},
            {"error_count", run.error_count},
            {"last_processed_msg_id", text_or_null(run.last_processed_msg_id)},
            {"error", text_or_null(run.error)},
            {"interrupted", interrupted}};
}

} // namespace

void register_backlog_routes(App& app) {
    app.route(
        "POST", "/api/backlog/run",
        [](Request& req, RequestContext& ctx) {
            BodyReader body(req);
            const std::string account_name = body.required_str("account_name");
            const auto since = body.required_datetime("since", parse_backlog_datetime);
            const auto until = body.required_datetime("until", parse_backlog_datetime);
            const int batch_size =
                static_cast<int>(body.integer("batch_size", DEFAULT_BATCH_SIZE, 1, 500));
            const double delay = body.number("delay_seconds", DEFAULT_DELAY_SECONDS, 0.0);
            std::optional<int> max_pages;
            if (auto v = body.optional_int("max_pages", 1)) max_pages = static_cast<int>(*v);
            body.finish();

            const AccountConfig account = get_settings()->account(account_name); // 404
            if (!account.enabled)
                throw HttpError(409, "Account " + account.name + " is disabled in config");
            if (!(*since < *until)) throw HttpError(400, "`since` must be before `until`");
            QueuedRun queued;
            try {
                queued = queue_backlog_run(account.name, *since, *until, batch_size, delay);
            } catch (const BacklogConflictError& e) {
                throw HttpError(409, e.what());
            }
            ctx.add_background_task([name = account.name, since = *since, until = *until,
                                     batch_size, delay, max_pages] {
                run_backlog_task(name, since, until, batch_size, delay, max_pages);
            });
            return Response::json(
                202, ojson{{"run_id", queued.run_id},
                           {"account_name", account.name},
                           {"state", queued.state},
                           {"detail", queued.resumed
                                          ? "Interrupted backlog sweep resumed; poll "
                                            "/api/backlog/status for progress."
                                          : "Backlog sweep queued; poll /api/backlog/status for "
                                            "progress."}});
        },
        RouteOptions{.body = BodyKind::Json});

    app.route("GET", "/api/backlog/status", [](Request& req, RequestContext&) {
        const int limit = static_cast<int>(query_int(req, "limit", 10, 1, 100));
        ojson runs = ojson::array();
        for (const auto& run : list_backlog_runs(req.query_param("account_name"), limit))
            runs.push_back(status_json(run));
        return Response::json(ojson{{"runs", runs}});
    });
}

} // namespace backend::web
