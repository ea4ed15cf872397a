// Account management: list, create, edit, remove, and the primary voice.
#include "accounts.h"
#include "backlog.h"
#include "config.h"
#include "errors.h"
#include "runtime_settings.h"
#include "setup_wizard.h"
#include "support/logging.h"
#include "web/routes.h"
#include "web/schemas.h"

using namespace support;

namespace backend::web {
namespace {

Logger log_("backend.main");

nlohmann::ordered_json summary_from_config(const AccountConfig& a) {
    return {{"name", a.name},
            {"email", a.email},
            {"enabled", a.enabled},
            {"classifier", a.classifier},
            {"display_name", a.display_name},
            {"category", a.category},
            {"description", a.description}};
}

std::string entry_text(const ordered_json& entry, const char* key, const std::string& fallback) {
    auto it = entry.find(key);
    if (it == entry.end() || it->is_null()) return fallback;
    return it->is_string() ? it->get<std::string>() : it->dump();
}

nlohmann::ordered_json summary_from_entry(const ordered_json& entry) {
    const std::string name = entry_text(entry, "name", "");
    bool enabled = false;
    if (auto it = entry.find("enabled"); it != entry.end()) {
        if (auto b = parse_bool_value(nlohmann::ordered_json(*it))) enabled = *b;
    }
    std::string display = entry_text(entry, "display_name", "");
    return {{"name", name},
            {"email", entry_text(entry, "email", "")},
            {"enabled", enabled},
            {"classifier", entry_text(entry, "classifier", "claude")},
            {"display_name", display.empty() ? name : display},
            {"category", entry_text(entry, "category", "")},
            {"description", entry_text(entry, "description", "")}};
}

const std::string& path_name(const Request& req) {
    return req.path_params.at("name");
}

} // namespace

void register_account_routes(App& app) {
    app.route("GET", "/api/accounts", [](Request&, RequestContext&) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        const SettingsPtr settings = get_settings();
        for (const auto& a : settings->accounts)
            list.push_back(summary_from_config(a));
        return Response::json(nlohmann::ordered_json{{"accounts", list}});
    });

    app.route(
        "POST", "/api/accounts",
        [](Request& req, RequestContext& ctx) {
            BodyReader body(req);
            NewAccount a;
            a.name = body.required_str("name", {.min_length = 1, .max_length = 31});
            a.email = body.required_str("email");
            a.classifier =
                body.choice("classifier", {"claude", "heuristic"}, std::string("claude"));
            a.display_name = body.str("display_name", "");
            a.category = body.str("category", "");
            a.description = body.str("description", "");
            a.enabled = body.boolean("enabled", false);
            body.finish();

            const ordered_json entry = add_account(a); // ValidationError answers 400
            if (a.enabled && setup_completed()) {
                try {
                    const AccountConfig account = get_settings()->account(a.name);
                    queue_initial_backlog(
                        [&ctx](std::function<void()> task) {
                            ctx.add_background_task(std::move(task));
                        },
                        {account});
                } catch (const std::exception&) {
                    log_.warning("New account {} not resolvable for backlog; skipping", a.name);
                }
            }
            return Response::json(201, summary_from_entry(entry));
        },
        RouteOptions{.body = BodyKind::Json});

    app.route(
        "PATCH", "/api/accounts/{name}",
        [](Request& req, RequestContext&) {
            BodyReader body(req, /*required=*/false);
            nlohmann::ordered_json fields = nlohmann::ordered_json::object();
            if (auto v = body.optional_str("email")) fields["email"] = *v;
            if (auto v = body.optional_choice("classifier", {"claude", "heuristic"}))
                fields["classifier"] = *v;
            if (auto v = body.optional_str("display_name")) fields["display_name"] = *v;
            if (auto v = body.optional_str("category")) fields["category"] = *v;
            if (auto v = body.optional_str("description")) fields["description"] = *v;
            if (auto v = body.optional_bool("enabled")) fields["enabled"] = *v;
            body.finish();
            if (fields.empty()) throw HttpError(400, "No fields to update");
            return Response::json(summary_from_entry(update_account(path_name(req), fields)));
        },
        RouteOptions{.body = BodyKind::Json});

    app.route("DELETE", "/api/accounts/{name}", [](Request& req, RequestContext&) {
        const bool purge = query_bool(req, "purge_credentials", false);
        const std::string& name = path_name(req);
        if (!remove_account(name, purge)) throw HttpError(404, "Unknown account: " + name);
        return Response::json(simple_ok("Removed account " + name));
    });

    // Beyond the account routes: the labels the briefing sorts into, created where the mailbox
    // lacks them (a user's own labels are never renamed or deleted).
    app.route("POST", "/api/accounts/{name}/create-labels", [](Request& req, RequestContext&) {
        const AccountConfig account = resolve_account(req);
        const auto client = get_account_manager()->get_client(account.name); // 401 without sign-in
        const LabelCreation r = create_missing_labels(*client);
        const std::string detail = r.created.empty()
                                       ? "Every label already exists."
                                       : "Created " + std::to_string(r.created.size()) +
                                             (r.created.size() == 1 ? " label." : " labels.");
        return Response::json(nlohmann::ordered_json{
            {"created", r.created}, {"existing", r.existing}, {"detail", detail}});
    });

    app.route("GET", "/api/accounts/{name}/auth-check", [](Request& req, RequestContext&) {
        return Response::json(check_account_auth(path_name(req)));
    });

    // The account whose voice serves all accounts, as the configuration resolves it (null when
    // none is set or the one named no longer exists), so the dashboard can show the choice.
    app.route("GET", "/api/primary-voice", [](Request&, RequestContext&) {
        const auto voice = get_settings()->primary_voice;
        return Response::json(nlohmann::ordered_json{
            {"name", voice ? nlohmann::ordered_json(*voice) : nlohmann::ordered_json(nullptr)}});
    });

    app.route(
        "PUT", "/api/primary-voice",
        [](Request& req, RequestContext&) {
            // A missing body is refused (422) rather than read as "clear the voice".
            BodyReader body(req);
            const auto name = body.optional_str("name");
            body.finish();
            set_primary_voice(name); // KeyLookupError answers 404
            return Response::json(
                simple_ok(name ? "primary_voice set to '" + *name + "'"
                               : "primary_voice cleared; no primary voice is set"));
        },
        RouteOptions{.body = BodyKind::Json});
}

} // namespace backend::web
