// Outgoing mail: drafted and sent replies, fresh e-mails, the pending drafts of the briefing
// and the auto-draft rules.
#include "accounts.h"
#include "compose.h"
#include "drafts.h"
#include "errors.h"
#include "support/html.h"
#include "support/logging.h"
#include "telemetry_init.h"
#include "web/routes.h"
#include "web/schemas.h"
#include "web/telemetry.h"

#include <chrono>

using namespace support;
using ojson = nlohmann::ordered_json;

namespace backend::web {
namespace {

Logger log_("backend.main");

int status_of(OutgoingError::Kind kind) {
    switch (kind) {
    case OutgoingError::Kind::BadRequest:
        return 400;
    case OutgoingError::Kind::NotFound:
        return 404;
    case OutgoingError::Kind::Conflict:
        return 409;
    case OutgoingError::Kind::Unprocessable:
        return 422;
    case OutgoingError::Kind::SendFailed:
        return 502;
    }
    return 500;
}

// Runs an outgoing-mail action with its refusals as HTTP errors; credentials that cannot be
// used answer 502 with their text.
template <typename Action> auto outgoing(Action&& action) -> decltype(action()) {
    try {
        return action();
    } catch (const OutgoingError& e) {
        throw HttpError(status_of(e.kind), e.what());
    } catch (const AccountAuthError& e) {
        throw HttpError(502, e.what());
    }
}

// The account of an action that sends or drafts: configured and enabled.
AccountConfig enabled_account(const Request& req) {
    AccountConfig account = resolve_account(req);
    if (!account.enabled) throw HttpError(409, "Account " + account.name + " is disabled");
    return account;
}

long long id_param(const Request& req, const std::string& name) {
    const std::string& text = req.path_params.at(name);
    try {
        size_t used = 0;
        const long long id = std::stoll(text, &used);
        if (used == text.size()) return id;
    } catch (const std::exception&) {
    }
    throw RequestValidationError(
        {{{"path", name},
          "Input should be a valid integer, unable to parse string as an integer",
          "int_parsing"}});
}

ojson unescaped(const std::optional<std::string>& v) {
    return v ? ojson(html_unescape(*v)) : ojson(nullptr);
}

ojson draft_json(const PendingDraft& d) {
    return {{"id", d.id},
            {"account_name", d.account_name},
            {"msg_id", d.gmail_msg_id},
            {"thread_id", text_or_null(d.thread_id)},
            {"sender_name", unescaped(d.sender_name)},
            {"sender_email", text_or_null(d.sender_email)},
            {"original_subject", unescaped(d.original_subject)},
            {"original_snippet", unescaped(d.original_snippet)},
            {"draft_to", text_or_null(d.draft_to)},
            {"draft_subject", text_or_null(d.draft_subject)},
            {"draft_text", d.draft_text},
            {"status", d.status},
            {"created_at", stored_time(d.created_at)},
            {"rule_id", d.rule_id ? ojson(*d.rule_id) : ojson(nullptr)},
            // Beyond the stored draft: the last failed send, and a send cut short.
            {"error", text_or_null(d.error)},
            {"needs_attention", needs_attention(d)}};
}

ojson outcome_json(const DraftOutcome& o) {
    return {{"id", o.id},
            {"status", o.status},
            {"sent_msg_id", text_or_null(o.sent_msg_id)},
            {"detail", o.detail}};
}

ojson rule_json(const AutoDraftRule& r) {
    return {{"id", r.id},
            {"account_name", r.account_name},
            {"match_kind", r.match_kind},
            {"match_value", r.match_value},
            {"enabled", r.enabled}};
}

int elapsed_ms(std::chrono::steady_clock::time_point since) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - since)
                                .count());
}

void register_reply_routes(App& app) {
    app.route(
        "POST", "/api/accounts/{name}/draft",
        [](Request& req, RequestContext&) {
            const AccountConfig account = enabled_account(req);
            BodyReader body(req);
            const std::string msg_id = body.required_str("msg_id");
            const auto instructions = body.optional_str("instructions");
            body.finish();
            DraftResult d;
            try {
                d = draft_for(account, msg_id, instructions);
            } catch (const AccountAuthError& e) {
                throw HttpError(502, e.what());
            } catch (const GenerationError& e) {
                throw HttpError(500, e.what());
            }
            return Response::json(ojson{{"msg_id", d.msg_id},
                                        {"thread_id", d.thread_id},
                                        {"to", d.to},
                                        {"cc", d.cc},
                                        {"subject", d.subject},
                                        {"draft_text", d.draft_text},
                                        {"in_reply_to", d.in_reply_to},
                                        {"references", d.references}});
        },
        RouteOptions{.body = BodyKind::Json});

    app.route(
        "POST", "/api/accounts/{name}/reply",
        [&app](Request& req, RequestContext&) {
            const AccountConfig account = enabled_account(req);
            BodyReader body(req);
            const std::string msg_id = body.required_str("msg_id");
            const std::string text = body.required_str("body_text");
            const auto subject = body.optional_str("subject");
            const auto to_override = body.optional_str("to_override");
            body.finish();
            const SentReply sent = outgoing(
                [&] { return send_reply_to_message(account, msg_id, text, subject, to_override); });
            track_safe(app, telemetry::ComposeReplySent(
                                {.account_index = account_index(account.name), .ok = true}));
            return Response::json(ojson{
                {"sent_msg_id", sent.sent_msg_id}, {"thread_id", sent.thread_id}, {"to", sent.to}});
        },
        RouteOptions{.body = BodyKind::Json});

    app.route(
        "POST", "/api/accounts/{name}/compose-draft",
        [&app](Request& req, RequestContext&) {
            const AccountConfig account = enabled_account(req);
            BodyReader body(req);
            const std::string to = body.required_str("to");
            const std::string subject = body.str("subject", "");
            const std::string instructions = body.required_str("instructions", {.min_length = 1});
            body.finish();
            const auto started = std::chrono::steady_clock::now();
            const auto record = [&](bool ok, std::optional<telemetry::ErrorKind> kind) {
                track_safe(app, telemetry::ComposeDraftGenerated(
                                    {.account_index = account_index(account.name),
                                     .ok = ok,
                                     .duration_ms = elapsed_ms(started),
                                     .error_kind = kind}));
            };
            try {
                const std::string text = draft_new(account, to, subject, instructions);
                record(true, std::nullopt);
                return Response::json(ojson{{"draft_text", text}});
            } catch (const InputError& e) {
                record(false, telemetry::ErrorKind::SchemaValidation);
                throw HttpError(400, e.what());
            } catch (const GenerationError& e) {
                record(false, telemetry::ErrorKind::AnthropicApi);
                throw HttpError(500, e.what());
            }
        },
        RouteOptions{.body = BodyKind::Json});

    app.route(
        "POST", "/api/accounts/{name}/compose-send",
        [&app](Request& req, RequestContext&) {
            const AccountConfig account = enabled_account(req);
            BodyReader body(req);
            const std::string to = body.required_str("to", {.min_length = 3});
            const std::string subject = body.str("subject", "");
            const std::string text = body.required_str("body_text", {.min_length = 1});
            body.finish();
            const auto record = [&](bool ok) {
                track_safe(app, telemetry::ComposeReplySent(
                                    {.account_index = account_index(account.name), .ok = ok}));
            };
            try {
                const SentEmail sent =
                    outgoing([&] { return send_new_email(account, to, subject, text); });
                record(true);
                return Response::json(ojson{{"sent_msg_id", sent.sent_msg_id}, {"to", sent.to}});
            } catch (const HttpError& e) {
                if (e.status == 502) {
                    log_.warning("{}: new e-mail not sent: {}", account.name, e.what());
                    record(false);
                }
                throw;
            }
        },
        RouteOptions{.body = BodyKind::Json});
}

void register_pending_routes(App& app) {
    app.route("GET", "/api/accounts/{name}/pending-drafts", [](Request& req, RequestContext&) {
        ojson drafts = ojson::array();
        for (const auto& d : pending_drafts_of(resolve_account(req).name))
            drafts.push_back(draft_json(d));
        return Response::json(ojson{{"drafts", drafts}});
    });

    app.route(
        "POST", "/api/accounts/{name}/pending-drafts/{draft_id}/send",
        [](Request& req, RequestContext&) {
            const AccountConfig account = enabled_account(req);
            const long long id = id_param(req, "draft_id");
            BodyReader body(req, /*required=*/false);
            const auto text = body.optional_str("body_text");
            body.finish();
            return Response::json(
                outcome_json(outgoing([&] { return send_pending_draft(account, id, text); })));
        },
        RouteOptions{.body = BodyKind::Json});

    app.route("POST", "/api/accounts/{name}/pending-drafts/{draft_id}/discard",
              [](Request& req, RequestContext&) {
                  const AccountConfig account = resolve_account(req);
                  const long long id = id_param(req, "draft_id");
                  return Response::json(outcome_json(
                      outgoing([&] { return discard_pending_draft(account.name, id); })));
              });

    // Beyond the drafts' routes: a draft whose send was cut short, back to the queue once the
    // user has checked that it is not in Gmail's Sent folder.
    app.route("POST", "/api/accounts/{name}/pending-drafts/{draft_id}/release",
              [](Request& req, RequestContext&) {
                  const AccountConfig account = resolve_account(req);
                  const long long id = id_param(req, "draft_id");
                  return Response::json(outcome_json(
                      outgoing([&] { return release_stuck_draft(account.name, id); })));
              });
}

void register_rule_routes(App& app) {
    app.route("GET", "/api/auto-draft-rules", [](Request&, RequestContext&) {
        ojson rules = ojson::array();
        for (const auto& r : list_auto_draft_rules())
            rules.push_back(rule_json(r));
        return Response::json(ojson{{"rules", rules}});
    });

    app.route(
        "POST", "/api/auto-draft-rules",
        [](Request& req, RequestContext&) {
            BodyReader body(req);
            const std::string account_name = body.required_str("account_name");
            const std::string kind =
                body.choice("match_kind", {"sender", "category"}, std::nullopt);
            const std::string value = body.required_str("match_value", {.min_length = 1});
            const bool enabled = body.boolean("enabled", true);
            body.finish();
            const AutoDraftRule rule =
                outgoing([&] { return save_auto_draft_rule(account_name, kind, value, enabled); });
            return Response::json(201, rule_json(rule));
        },
        RouteOptions{.body = BodyKind::Json});

    app.route("DELETE", "/api/auto-draft-rules/{rule_id}", [](Request& req, RequestContext&) {
        const long long id = id_param(req, "rule_id");
        if (delete_auto_draft_rule(id) == 0)
            throw HttpError(404, "Rule " + std::to_string(id) + " not found");
        return Response::empty(204);
    });
}

} // namespace

void register_draft_routes(App& app) {
    register_reply_routes(app);
    register_pending_routes(app);
    register_rule_routes(app);
}

} // namespace backend::web
