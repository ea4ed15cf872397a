// The setup wizard: its status, the Anthropic key, the telemetry choice, completion, the
// remote-access step without remote access, and the Google sign-in of an account.
#include "backlog.h"
#include "errors.h"
#include "setup_wizard.h"
#include "support/logging.h"
#include "telemetry_init.h"
#include "web/routes.h"
#include "web/schemas.h"
#include "web/server.h"
#include "web/telemetry.h"

using namespace support;
using ojson = nlohmann::ordered_json;

namespace backend::web {
namespace {

Logger log_("backend.main");

ojson number_or_null(const std::optional<double>& v) {
    return v ? ojson(*v) : ojson(nullptr);
}

// The one shape for a sign-in's state, shared by the start, reauth and status routes. The first
// four keys are present in every answer; auth_url and labels_created are added only when they
// apply, so a client has to test for them.
ojson attempt_json(const OAuthAttempt& a) {
    ojson body = {{"status", a.status},
                  {"started_at", number_or_null(a.started_at)},
                  {"completed_at", number_or_null(a.completed_at)},
                  {"error", a.error}};
    // Beyond the attempt's state: the consent page the dashboard opens, and the labels a
    // successful sign-in created.
    if (!a.auth_url.empty()) body["auth_url"] = a.auth_url;
    // Keyed on the status and not on the value, so a successful sign-in that created no labels
    // still carries the key.
    if (a.status == "success") body["labels_created"] = a.labels_created;
    return body;
}

// start_oauth's refusals (a bad name, no client file) are the user's to fix: 400.
ojson start_attempt(const std::string& name) {
    try {
        return attempt_json(start_oauth(name));
    } catch (const ValidationError& e) {
        throw HttpError(400, e.what());
    } catch (const KeyLookupError& e) {
        throw HttpError(400, e.what());
    }
}

// The redirect listener of a sign-in: an HTTP server of its own on the loopback interface.
class LoopbackListener final : public RedirectListener {
  public:
    explicit LoopbackListener(RedirectHandler handler)
        : server_(
              [handler = std::move(handler)](Request request, Respond respond) {
                  RedirectRequest redirect{request.path, {}};
                  for (const auto& [k, v] : request.query)
                      redirect.query.emplace(k, v);
                  RedirectPage page = handler(redirect);
                  Response r = Response::html(page.html);
                  r.status = page.status;
                  // The address of an OAuth redirect carries the authorization code in its query.
                  // These two headers keep the page out of caches and keep the browser from
                  // passing that address on as a referrer.
                  r.set_header("Cache-Control", "no-store");
                  r.set_header("Referrer-Policy", "no-referrer");
                  respond(std::move(r), std::move(page.sent));
              },
              "127.0.0.1", 0, small_limits()) {
        server_.start();
    }
    // The constructor asks for port 0, which lets the system pick a free port, so the number in
    // use has to be read from here.
    uint16_t port() const override { return static_cast<uint16_t>(server_.port()); }

  private:
    // Static because it runs while server_ is still being constructed. A body is limited to 4096
    // bytes and the server to 8 connections, instead of the defaults of HttpLimits.
    static HttpLimits small_limits() {
        HttpLimits limits;
        limits.max_body_bytes = 4096;
        limits.max_connections = 8;
        return limits;
    }
    ThreadedHttpServer server_;
};

} // namespace

// The handlers that track events keep a reference to app, so app must outlive its routes.
void register_setup_routes(App& app) {
    set_redirect_listener_factory([](RedirectHandler handler) -> std::unique_ptr<RedirectListener> {
        return std::make_unique<LoopbackListener>(std::move(handler));
    });

    app.route("GET", "/api/setup/status", [](Request&, RequestContext&) {
        ojson status = status_dict();
        // Reading the status also reports the step reached. next_step must be a string here: get
        // throws on null or another type, and the request fails.
        note_setup_progress(status["next_step"].get<std::string>());
        return Response::json(status);
    });

    app.route(
        "POST", "/api/setup/anthropic-key",
        [&app](Request& req, RequestContext&) {
            BodyReader body(req);
            const std::string key = body.required_str("key", {.min_length = 10});
            // required_str returns a too short key as well as recording the problem, so finish()
            // has to come before the key is tested or saved.
            body.finish();
            const auto [ok, message] = test_anthropic_key(key);
            track_safe(app, telemetry::SetupAnthropicKeyTested({.ok = ok}));
            // Saved only after the test has passed. A failed test is no HTTP error: the answer
            // carries ok false and the message.
            if (ok) save_anthropic_key(key);
            return Response::json(ojson{{"ok", ok}, {"message", message}});
        },
        RouteOptions{.body = BodyKind::Json});

    app.route(
        "POST", "/api/setup/telemetry",
        [](Request& req, RequestContext&) {
            BodyReader body(req);
            // boolean() takes an absent field as its fallback without complaint, so a choice that
            // was not made has to be caught here; otherwise it would be stored as false.
            if (!body.has("events")) body.add_problem("events", "Field required", "missing");
            if (!body.has("crashes")) body.add_problem("crashes", "Field required", "missing");
            const bool events = body.boolean("events", false);
            const bool crashes = body.boolean("crashes", false);
            body.finish();
            set_telemetry_opt_ins(events, crashes);
            return Response::json(simple_ok(events
                                                ? "Thanks \u2014 we'll send anonymous usage data."
                                                : "Saved (no data will be sent)."));
        },
        RouteOptions{.body = BodyKind::Json});

    app.route("POST", "/api/setup/complete", [&app](Request&, RequestContext& ctx) {
        // Comes first: if it throws, no event is tracked and no background work is queued.
        const int duration = complete_setup();
        track_safe(app, telemetry::SetupCompleted({.duration_seconds = duration}));
        ctx.add_background_task([] { trigger_first_briefing(); });
        // Its tasks are added after the briefing's. The callback holds ctx by reference, so it
        // must not be kept beyond this request.
        queue_initial_backlog_after_setup(
            [&ctx](std::function<void()> task) { ctx.add_background_task(std::move(task)); });
        return Response::json(simple_ok("Setup complete"));
    });

    app.route(
        "POST", "/api/setup/upload-client-secret",
        [](Request& req, RequestContext&) {
            const FormPart* name = req.form_part("name");
            const FormPart* file = req.form_part("file");
            std::vector<FieldProblem> problems;
            if (!name) problems.push_back({{"body", "name"}, "Field required", "missing"});
            if (!file) problems.push_back({{"body", "file"}, "Field required", "missing"});
            // Thrown after both checks, so a form lacking both parts gets both problems in one
            // answer, and the pointers are non-null from here on.
            if (!problems.empty()) throw RequestValidationError(problems);
            try {
                const auto path = save_client_secret(name->body, file->body);
                return Response::json(simple_ok("Saved client_secret.json for " + name->body +
                                                " at " + path.string()));
            } catch (const ValidationError& e) {
                throw HttpError(400, e.what());
            }
        },
        // A client file is a few hundred bytes.
        RouteOptions{.body = BodyKind::Multipart, .max_body_bytes = 256 * 1024});

    app.route(
        "POST", "/api/setup/start-oauth",
        [](Request& req, RequestContext&) {
            BodyReader body(req);
            // The length is checked here and answers 422; other objections to the name come from
            // start_oauth and answer 400.
            const std::string name = body.required_str("name", {.min_length = 1, .max_length = 31});
            body.finish();
            return Response::json(start_attempt(name));
        },
        RouteOptions{.body = BodyKind::Json});

    app.route("GET", "/api/setup/oauth-status", [](Request& req, RequestContext&) {
        const auto name = req.query_param("name");
        if (!name) throw RequestValidationError({{{"query", "name"}, "Field required", "missing"}});
        return Response::json(attempt_json(oauth_status(*name)));
    });

    app.route("POST", "/api/accounts/{name}/reauth", [](Request& req, RequestContext&) {
        return Response::json(start_attempt(req.path_params.at("name")));
    });
}

} // namespace backend::web
