// The manual briefing run: one account, or every enabled account with one combined push.
#include "briefing.h"
#include "briefing_insights.h"
#include "config.h"
#include "support/logging.h"
#include "web/routes.h"
#include "web/schemas.h"

using namespace support;

namespace backend::web {
namespace {

Logger log_("backend.main");

nlohmann::ordered_json run_result_json(const BriefingResult& r) {
    const auto text_or_null = [](const std::optional<std::string>& v) {
        return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
    };
    return {{"account_name", r.account_name},
            {"messages_processed", r.messages_processed},
            {"action_needed", r.action_needed},
            {"personal", r.personal},
            {"follow_ups", r.follow_ups},
            {"digest_sent", r.digest_sent},
            {"notification_sent", r.notification_sent},
            {"summary", text_or_null(r.summary)},
            {"error", text_or_null(r.error)}};
}

std::vector<AccountConfig> briefing_targets(const std::optional<std::string>& account_name) {
    const SettingsPtr settings = get_settings();
    if (!account_name) return settings->enabled_accounts();
    const AccountConfig& account = settings->account(*account_name); // 404 when unknown
    if (!account.enabled)
        throw HttpError(409, "Account " + account.name + " is disabled in config");
    return {account};
}

} // namespace

void register_briefing_routes(App& app) {
    app.route(
        "POST", "/api/briefing/run",
        [](Request& req, RequestContext&) {
            BodyReader body(req);
            const auto account_name = body.optional_str("account_name");
            body.finish();

            const auto targets = briefing_targets(account_name);
            // With several accounts the phone gets one combined push instead of one each.
            const bool aggregated = targets.size() > 1;
            std::vector<BriefingResult> results;
            for (const auto& account : targets) {
                try {
                    results.push_back(run_briefing(account, "manual", !aggregated));
                } catch (const std::exception& e) {
                    log_.exception("Briefing failed for {}", account.name);
                    BriefingResult failed;
                    failed.account_name = account.name;
                    failed.error = e.what();
                    results.push_back(std::move(failed));
                }
            }
            if (aggregated) send_combined_notification(results);

            nlohmann::ordered_json runs = nlohmann::ordered_json::array();
            for (const auto& r : results)
                runs.push_back(run_result_json(r));
            return Response::json(nlohmann::ordered_json{{"runs", runs}});
        },
        RouteOptions{.blocking = true, .body = BodyKind::Json});
}

} // namespace backend::web
