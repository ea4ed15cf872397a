#include "web/app.h"

#include "auth.h"
#include "config.h"
#include "database.h"
#include "errors.h"
#include "support/logging.h"
#include "tunnel.h"

#include <algorithm>
#include <cctype>

using namespace support;

namespace backend::web {
namespace {

Logger log_("backend.main");

std::vector<std::string> split_path(const std::string& path) {
    std::vector<std::string> out;
    size_t start = 1;
    if (path.empty() || path[0] != '/') start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        out.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return out;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// The policy every HTML page is served with: scripts, styles, images and connections from
// this server only, nothing inline, and no framing by another page (clickjacking).
constexpr const char* PAGE_CSP = "default-src 'self'; frame-ancestors 'none'; object-src 'none'; "
                                 "base-uri 'none'; form-action 'self'";

bool is_state_changing(const std::string& method) {
    return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

bool is_form_like(const std::string& media) {
    return media == "application/x-www-form-urlencoded" || media == "multipart/form-data" ||
           media == "text/plain";
}

// The close code of a socket whose sign-in ended: the page goes to the sign-in page.
constexpr uint16_t CLOSE_SESSION_ENDED = 4401;

void apply_page_headers(Response& response) {
    const auto type = response.header("Content-Type");
    if (type && type->rfind("application/json", 0) == 0)
        response.set_header("X-Content-Type-Options", "nosniff");
    if (!type || type->rfind("text/html", 0) != 0) return;
    response.set_header("Content-Security-Policy", PAGE_CSP);
    response.set_header("X-Frame-Options", "DENY");
}

nlohmann::ordered_json problems_json(const std::vector<FieldProblem>& problems) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& p : problems)
        list.push_back({{"loc", p.loc}, {"msg", p.msg}, {"type", p.type}});
    return list;
}

} // namespace

// ---- RequestContext ----

RequestContext::RequestContext() = default;
RequestContext::~RequestContext() = default;

Session& RequestContext::db() {
    if (!session_) session_ = std::make_unique<Session>(get_engine());
    return *session_;
}

void RequestContext::add_background_task(std::function<void()> task) {
    tasks_.push_back(std::move(task));
}

std::vector<std::function<void()>> RequestContext::take_background_tasks() {
    return std::move(tasks_);
}

void RequestContext::close_session() {
    session_.reset();
}

// ---- hosts ----

std::string url_host(const std::string& url) {
    auto scheme = url.find("://");
    std::string rest = scheme == std::string::npos ? url : url.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
    if (!rest.empty() && rest[0] == '[') {
        auto close = rest.find(']');
        return lower(close == std::string::npos ? rest : rest.substr(0, close + 1));
    }
    return lower(rest.substr(0, rest.find(':')));
}

bool host_is_allowed(const std::string& host_header, const std::string& site_url) {
    const std::string host = url_host(host_header);
    if (host == "localhost" || host == "127.0.0.1" || host == "[::1]") return true;
    const std::string site = url_host(site_url);
    return !site.empty() && host == site;
}

// ---- App ----

App::App(std::string title, std::string version, WorkerLimits workers)
    : title_(std::move(title)), version_(std::move(version)),
      workers_(workers.threads, "http-worker", workers.max_queued) {}

App::~App() {
    for (const auto& step : on_destroy_)
        step();
    workers_.shutdown();
}

void App::on_destroy(std::function<void()> step) {
    on_destroy_.push_back(std::move(step));
}

void App::route(const std::string& method, const std::string& pattern, Handler handler,
                RouteOptions options) {
    routes_.push_back(Route{method, split_path(pattern), "", std::move(handler), options});
}

void App::prefix_route(const std::string& method, const std::string& prefix, Handler handler,
                       RouteOptions options) {
    routes_.push_back(Route{method, {}, prefix, std::move(handler), options});
}

namespace {
size_t body_limit_of(const RouteOptions& options) {
    if (options.max_body_bytes > 0) return options.max_body_bytes;
    return options.body == BodyKind::Multipart ? MAX_UPLOAD_BODY_BYTES : MAX_BODY_BYTES;
}
} // namespace

size_t App::largest_body_limit() const {
    size_t largest = MAX_BODY_BYTES;
    for (const auto& route : routes_)
        largest = std::max(largest, body_limit_of(route.options));
    return largest;
}

void App::add_startup_step(std::string name, std::function<void()> step) {
    startup_.emplace_back(std::move(name), std::move(step));
}

void App::add_shutdown_step(std::string name, std::function<void()> step) {
    shutdown_.emplace_back(std::move(name), std::move(step));
}

std::vector<std::string> App::startup_step_names() const {
    std::vector<std::string> names;
    for (const auto& [name, _] : startup_)
        names.push_back(name);
    return names;
}

void App::run_startup() {
    for (const auto& [name, step] : startup_)
        step();
}

void App::run_shutdown() {
    for (const auto& [name, step] : shutdown_) {
        try {
            step();
        } catch (const std::exception& e) {
            log_.error("shutdown step {} failed: {}", name, e.what());
        }
    }
}

void App::set_exception_hook(std::function<void(const Request&, std::exception_ptr)> hook) {
    exception_hook_ = std::move(hook);
}

void App::set_allowed_origins(std::vector<std::string> origins) {
    origins_ = std::move(origins);
    origin_provider_ = nullptr;
}

void App::set_allowed_origins(std::function<std::vector<std::string>()> provider) {
    origin_provider_ = std::move(provider);
}

std::vector<std::string> App::allowed_origins() const {
    return origin_provider_ ? origin_provider_() : origins_;
}

const App::Route* App::match(Request& request, bool& path_matched) const {
    const auto segments = split_path(request.path);
    path_matched = false;
    for (const auto& r : routes_) {
        std::map<std::string, std::string> params;
        bool ok;
        if (!r.prefix.empty()) {
            ok = request.path.rfind(r.prefix, 0) == 0 && request.path.size() > r.prefix.size();
            if (ok) params["path"] = request.path.substr(r.prefix.size());
        } else {
            ok = segments.size() == r.segments.size();
            for (size_t i = 0; ok && i < segments.size(); ++i) {
                const auto& want = r.segments[i];
                if (want.size() > 2 && want.front() == '{' && want.back() == '}') {
                    if (segments[i].empty())
                        ok = false;
                    else
                        params[want.substr(1, want.size() - 2)] = segments[i];
                } else if (want != segments[i]) {
                    ok = false;
                }
            }
        }
        if (!ok) continue;
        path_matched = true;
        if (r.method == request.method || (r.method == "GET" && request.method == "HEAD")) {
            request.path_params = std::move(params);
            return &r;
        }
    }
    return nullptr;
}

std::optional<Response> App::pre_route_checks(Request& request) const {
    // A page can rebind its own host name to 127.0.0.1; such requests carry its Host.
    if (auto host = request.header("Host")) {
        std::string site_url;
        try {
            site_url = get_settings()->site_url;
        } catch (const std::exception&) {
        }
        // The tunnel's public host counts only while remote access is switched on.
        if (!site_url.empty() && !tunnel_host_admitted(url_host(site_url))) site_url.clear();
        if (!host_is_allowed(*host, site_url))
            return Response::detail(421,
                                    "Requests must be addressed to this server's own host name.");
        // The server itself speaks plain HTTP; a request addressed to an https site URL came
        // through the tunnel, which the browser reached over https.
        request.scheme = site_url.size() > 8 && iequals(site_url.substr(0, 8), "https://") &&
                                 url_host(*host) == url_host(site_url)
                             ? "https"
                             : "http";
    }
    if (auto refusal = cross_site_refusal(request)) return refusal;
    // Access gate.
    if (!is_public_path(request.path) && pin_configured() && !cookie_authorizes(request.cookies()))
        return Response::detail(401, "Authentication required.");
    return std::nullopt;
}

bool App::origin_is_allowed(const Request& request, const std::string& origin) const {
    if (!tunnel_host_admitted(url_host(origin))) return false;
    for (const auto& allowed : allowed_origins())
        if (iequals(origin, allowed)) return true;
    // The page's own origin, whatever port the server listens on; the Host was checked already.
    const auto host = request.header("Host");
    return host && iequals(origin, "http://" + *host);
}

// A page on another site can make the browser send a request here with the user's cookies and
// no preflight (a form, or a fetch whose body has no type). Browsers name the sender of such a
// request in Origin and Sec-Fetch-Site; clients that are not browsers send neither.
std::optional<Response> App::cross_site_refusal(const Request& request) const {
    if (!is_state_changing(request.method)) return std::nullopt;
    const auto origin = request.header("Origin");
    const auto fetch_site = request.header("Sec-Fetch-Site");
    if ((origin && !origin_is_allowed(request, *origin)) ||
        (fetch_site && iequals(*fetch_site, "cross-site")))
        return Response::detail(403, "Requests from other sites are not allowed.");
    return std::nullopt;
}

void App::apply_cors(const Request& request, Response& response) const {
    auto origin = request.header("Origin");
    if (!origin) return;
    const auto origins = allowed_origins();
    if (std::find(origins.begin(), origins.end(), *origin) == origins.end()) return;
    response.set_header("Access-Control-Allow-Origin", *origin);
    response.set_header("Access-Control-Allow-Credentials", "true");
    response.add_header("Vary", "Origin");
}

Response App::run_handler(const Route& route, Request& request, RequestContext& ctx) {
    try {
        return route.handler(request, ctx);
    } catch (const HttpError& e) {
        return Response::detail(e.status, e.what());
    } catch (const RequestValidationError& e) {
        return Response::json(422, {{"detail", problems_json(e.problems)}});
    } catch (const ValidationError& e) {
        return Response::detail(400, e.what());
    } catch (const KeyLookupError& e) {
        return Response::detail(404, e.what());
    } catch (const AccountAuthError& e) {
        return Response::detail(401, e.what());
    } catch (...) {
        auto ex = std::current_exception();
        try {
            std::rethrow_exception(ex);
        } catch (const std::exception& e) {
            log_.error("Unhandled error on {} {}: {}", request.method, request.path, e.what());
        } catch (...) {
            log_.error("Unhandled error on {} {}", request.method, request.path);
        }
        if (exception_hook_) {
            try {
                exception_hook_(request, ex);
            } catch (...) {
            }
        }
        return Response::detail(500, "Internal Server Error");
    }
}

void App::websocket(const std::string& path, WebSocketSession session) {
    websockets_[path] = std::move(session);
}

void App::close_sockets_of_ended_sessions() {
    std::vector<std::shared_ptr<support::TextSocket>> ended;
    {
        std::lock_guard lock(sockets_mutex_);
        std::erase_if(open_sockets_, [&](const OpenSocket& o) {
            auto socket = o.socket.lock();
            if (!socket) return true;
            if (!pin_configured() || cookie_authorizes(o.cookies)) return false;
            ended.push_back(std::move(socket));
            return true;
        });
    }
    for (const auto& socket : ended)
        socket->close(CLOSE_SESSION_ENDED, "Your session has ended.");
}

void App::handle(Request request, Responder raw_respond) {
    // Every answer, early refusals too, carries the headers of its type.
    Responder respond = [raw_respond = std::move(raw_respond)](Response r,
                                                               std::function<void()> after_sent) {
        apply_page_headers(r);
        raw_respond(std::move(r), std::move(after_sent));
    };
    request.path = normalize_path(request.path);
    if (auto early = pre_route_checks(request)) {
        respond(std::move(*early), {});
        return;
    }

    if (request.websocket_upgrade) {
        const auto socket = websockets_.find(request.path);
        if (socket == websockets_.end()) {
            respond(Response::detail(404, "Not Found"), {});
            return;
        }
        // A browser names the page that opens a socket; only the dashboard's own may, so that
        // no other site drives what the socket can do with the user's session.
        const auto origin = request.header("Origin");
        if ((origin && !origin_is_allowed(request, *origin)) ||
            iequals(request.header("Sec-Fetch-Site").value_or(""), "cross-site")) {
            respond(Response::detail(403, "Requests from other sites are not allowed."), {});
            return;
        }
        Response accept = Response::empty(101);
        accept.websocket_session = [this, session = socket->second,
                                    request](std::shared_ptr<support::TextSocket> s) {
            {
                std::lock_guard lock(sockets_mutex_);
                std::erase_if(open_sockets_,
                              [](const OpenSocket& o) { return o.socket.expired(); });
                open_sockets_.push_back({s, request.cookies()});
            }
            return session(request, std::move(s));
        };
        respond(std::move(accept), {});
        return;
    }

    // Cross-origin preflight.
    if (request.method == "OPTIONS" && request.header("Origin") &&
        request.header("Access-Control-Request-Method")) {
        const std::string origin = *request.header("Origin");
        const auto origins = allowed_origins();
        if (std::find(origins.begin(), origins.end(), origin) == origins.end()) {
            Response r = Response::empty(400);
            r.body = "Disallowed CORS origin";
            r.set_header("Content-Type", "text/plain; charset=utf-8");
            respond(std::move(r), {});
            return;
        }
        Response r = Response::empty(200);
        r.body = "OK";
        r.set_header("Content-Type", "text/plain; charset=utf-8");
        r.set_header("Access-Control-Allow-Origin", origin);
        r.set_header("Access-Control-Allow-Credentials", "true");
        r.set_header("Access-Control-Allow-Methods",
                     "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
        r.set_header("Access-Control-Max-Age", "600");
        if (auto h = request.header("Access-Control-Request-Headers"))
            r.set_header("Access-Control-Allow-Headers", *h);
        r.add_header("Vary", "Origin");
        respond(std::move(r), {});
        return;
    }

    bool path_matched = false;
    const Route* route = match(request, path_matched);
    if (!route) {
        Response r = path_matched ? Response::detail(405, "Method Not Allowed")
                                  : Response::detail(404, "Not Found");
        apply_cors(request, r);
        respond(std::move(r), {});
        return;
    }

    // JSON bodies only as application/json, also when the request names no type at all, so
    // that a cross-site form or a typeless fetch cannot post them (or trigger a body-less
    // action) without the browser asking first.
    if (is_state_changing(request.method)) {
        const std::string media = request.content_type();
        const bool accepted =
            (route->options.body == BodyKind::Json && media == "application/json") ||
            (route->options.body == BodyKind::Multipart && media == "multipart/form-data") ||
            (route->options.body == BodyKind::None && !is_form_like(media));
        if (!accepted) {
            Response r = Response::detail(415, route->options.body == BodyKind::Multipart
                                                   ? "Content-Type must be multipart/form-data."
                                                   : "Content-Type must be application/json.");
            apply_cors(request, r);
            respond(std::move(r), {});
            return;
        }
    }

    if (request.body.size() > body_limit_of(route->options)) {
        Response r = Response::detail(413, "The request body is too large.");
        apply_cors(request, r);
        respond(std::move(r), {});
        return;
    }

    // Shared, so that a request the pool refuses can still be answered.
    auto responder = std::make_shared<Responder>(std::move(respond));
    auto job = [this, route, request = std::move(request), responder]() mutable {
        RequestContext ctx;
        Response r = run_handler(*route, request, ctx);
        ctx.close_session();
        apply_cors(request, r);
        if (request.method == "HEAD") r.body.clear();
        auto tasks = ctx.take_background_tasks();
        // Counted as running before the answer leaves, so nobody sees the server idle
        // between a response and the start of the work it queued.
        std::function<void()> after_sent;
        if (!tasks.empty()) after_sent = BackgroundTasks::defer_batch(std::move(tasks));
        (*responder)(std::move(r), std::move(after_sent));
    };
    if (!route->options.blocking) {
        job();
        return;
    }
    if (!workers_.post(std::move(job)))
        (*responder)(Response::detail(503, "The server is busy. Try again in a moment."), {});
}

} // namespace backend::web
