#include "quillet_telemetry/sentry.h"

#include "quillet_telemetry/scrubbing.h"
#include "quillet_telemetry/version.h"

#include "support/http_client.h"
#include "support/logging.h"
#include "support/text.h"
#include "support/timeutil.h"

#include <fmt/format.h>

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <typeinfo>

namespace quillet_telemetry {
namespace {

support::Logger log_("quillet_telemetry.sentry");
constexpr size_t DEFAULT_MAX_BREADCRUMBS = 100;
constexpr auto SEND_TIMEOUT = std::chrono::seconds(5);

const char* const PINNED_OPTIONS[] = {"before_send", "send_default_pii", "before_breadcrumb",
                                      "include_local_variables"};

struct ClientState {
    Dsn dsn;
    Json options;
    FieldSet forbidden;
    size_t max_breadcrumbs = DEFAULT_MAX_BREADCRUMBS;
    std::mutex crumbs_mutex;
    std::deque<Json> breadcrumbs;
};

std::mutex g_mutex;
std::shared_ptr<ClientState> g_client;

std::shared_ptr<ClientState> current_client() {
    std::lock_guard lock(g_mutex);
    return g_client;
}

std::string demangle(const char* name) {
    int status = 0;
    char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string result = (status == 0 && out) ? out : name;
    std::free(out);
    return result;
}

std::string random_event_id() {
    static std::mutex m;
    static std::mt19937_64 rng{std::random_device{}()};
    std::lock_guard lock(m);
    return fmt::format("{:016x}{:016x}", rng(), rng());
}

// The exception and those nested in it, outermost first.
std::vector<Json> exception_chain(std::exception_ptr error) {
    std::vector<Json> chain;
    while (error && chain.size() < 10) {
        std::exception_ptr next;
        Json entry = Json::object();
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            entry["type"] = demangle(typeid(e).name());
            entry["value"] = e.what();
            if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e))
                next = nested->nested_ptr();
        } catch (...) {
            const std::type_info* t = abi::__cxa_current_exception_type();
            entry["type"] = t ? demangle(t->name()) : "unknown";
            entry["value"] = "";
        }
        entry["mechanism"] = Json{{"type", "generic"}, {"handled", false}};
        chain.push_back(std::move(entry));
        error = next;
    }
    return chain;
}

void check_further_options(const Json& further) {
    if (!further.is_object()) throw std::invalid_argument("further options must be an object");
    for (const auto& [key, value] : further.items()) {
        for (const char* pinned : PINNED_OPTIONS)
            if (key == pinned)
                throw std::invalid_argument(
                    support::quote(key) +
                    " cannot be overridden \xE2\x80\x94 the framework pins it for privacy. If you "
                    "need to change it, fork the framework.");
    }
    for (const auto& [key, value] : further.items()) {
        if (key == "dist" || key == "server_name") {
            if (!value.is_string())
                throw std::invalid_argument(support::quote(key) + " must be a string");
        } else if (key == "max_breadcrumbs") {
            if (!value.is_number_integer() || value.get<long long>() < 0)
                throw std::invalid_argument("'max_breadcrumbs' must be a non-negative integer");
        } else {
            throw std::invalid_argument("unknown crash-report option " + support::quote(key));
        }
    }
}

} // namespace

std::string Dsn::envelope_url() const {
    return scheme + "://" + host + path + "/api/" + project_id + "/envelope/";
}

std::string Dsn::auth_header() const {
    std::string h = fmt::format("Sentry sentry_version=7, sentry_client={}/{}, sentry_key={}",
                                PACKAGE_NAME, PACKAGE_VERSION, public_key);
    if (!secret_key.empty()) h += ", sentry_secret=" + secret_key;
    return h;
}

std::string Dsn::public_text() const {
    return scheme + "://" + public_key + "@" + host + path + "/" + project_id;
}

Dsn parse_dsn(const std::string& text) {
    const auto bad = [](const std::string& why) {
        return std::invalid_argument("invalid crash-report DSN: " + why);
    };
    Dsn dsn;
    const auto scheme_end = text.find("://");
    if (scheme_end == std::string::npos) throw bad("no scheme");
    dsn.scheme = text.substr(0, scheme_end);
    if (dsn.scheme != "http" && dsn.scheme != "https") throw bad("scheme must be http or https");
    std::string rest = text.substr(scheme_end + 3);
    if (rest.find_first_of("?#") != std::string::npos) throw bad("unexpected query or fragment");
    const auto at = rest.find('@');
    if (at == std::string::npos || at > rest.find('/')) throw bad("no public key");
    const std::string userinfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    const auto colon = userinfo.find(':');
    dsn.public_key = userinfo.substr(0, colon);
    if (colon != std::string::npos) dsn.secret_key = userinfo.substr(colon + 1);
    if (dsn.public_key.empty()) throw bad("no public key");
    const auto slash = rest.find('/');
    if (slash == std::string::npos) throw bad("no project id");
    dsn.host = rest.substr(0, slash);
    if (dsn.host.empty()) throw bad("no host");
    const std::string path = rest.substr(slash);
    const auto last = path.rfind('/');
    dsn.project_id = path.substr(last + 1);
    dsn.path = path.substr(0, last);
    if (dsn.project_id.empty()) throw bad("no project id");
    return dsn;
}

void init_sentry(const SentryInitOptions& options) {
    check_further_options(options.further_options);
    auto state = std::make_shared<ClientState>();
    state->dsn = parse_dsn(options.dsn);
    state->forbidden = options.forbidden_fields;
    Json resolved = Json::object();
    resolved["dsn"] = options.dsn;
    resolved["release"] = options.release;
    resolved["environment"] = options.environment;
    resolved["traces_sample_rate"] = options.traces_sample_rate;
    resolved["send_default_pii"] = false;
    resolved["before_send"] = "scrub_event";
    resolved["before_breadcrumb"] = "scrub_breadcrumb";
    resolved["include_local_variables"] = false;
    for (const auto& [key, value] : options.further_options.items())
        resolved[key] = value;
    if (resolved.contains("max_breadcrumbs"))
        state->max_breadcrumbs = resolved["max_breadcrumbs"].get<size_t>();
    state->options = std::move(resolved);
    std::lock_guard lock(g_mutex);
    g_client = std::move(state);
}

bool sentry_initialized() {
    return current_client() != nullptr;
}

Json sentry_options() {
    auto client = current_client();
    return client ? client->options : Json(nullptr);
}

void shutdown_sentry() {
    std::lock_guard lock(g_mutex);
    g_client.reset();
}

Json build_exception_event(std::exception_ptr error, const Json& options, const Json& breadcrumbs) {
    auto chain = exception_chain(error);
    std::reverse(chain.begin(), chain.end()); // the protocol lists the outermost last
    Json event = Json::object();
    event["event_id"] = random_event_id();
    event["timestamp"] = support::iso_format_utc(support::utc_now());
    event["platform"] = "native";
    event["level"] = "error";
    event["release"] = options.value("release", "");
    event["environment"] = options.value("environment", "production");
    for (const char* key : {"dist", "server_name"})
        if (options.contains(key)) event[key] = options[key];
    event["sdk"] = Json{{"name", PACKAGE_NAME}, {"version", PACKAGE_VERSION}};
    event["exception"] = Json{{"values", chain}};
    if (breadcrumbs.is_array() && !breadcrumbs.empty())
        event["breadcrumbs"] = Json{{"values", breadcrumbs}};
    return event;
}

std::string make_envelope(const Json& event, const Dsn& dsn) {
    const std::string payload = event.dump(-1, ' ', false, Json::error_handler_t::replace);
    Json header = Json::object();
    header["event_id"] = event.value("event_id", "");
    header["dsn"] = dsn.public_text();
    header["sent_at"] = support::iso_format_utc(support::utc_now());
    Json item = Json::object();
    item["type"] = "event";
    item["length"] = payload.size();
    item["content_type"] = "application/json";
    return header.dump() + "\n" + item.dump() + "\n" + payload + "\n";
}

void sentry_capture_exception(std::exception_ptr error) {
    auto client = current_client();
    if (!client || !error) return;
    Json crumbs = Json::array();
    {
        std::lock_guard lock(client->crumbs_mutex);
        for (const auto& c : client->breadcrumbs)
            crumbs.push_back(c);
    }
    const Json event = scrub_event(build_exception_event(error, client->options, crumbs), nullptr,
                                   client->forbidden);
    if (event.is_null()) return;
    support::http::Request post;
    post.method = "POST";
    post.url = client->dsn.envelope_url();
    post.headers = {{"Content-Type", "application/x-sentry-envelope"},
                    {"X-Sentry-Auth", client->dsn.auth_header()},
                    {"User-Agent", std::string(PACKAGE_NAME) + "/" + PACKAGE_VERSION}};
    post.body = make_envelope(event, client->dsn);
    post.connect_timeout = SEND_TIMEOUT;
    post.timeout = SEND_TIMEOUT;
    const support::http::Response reply = support::http::perform(post);
    if (reply.status >= 400)
        throw std::runtime_error(fmt::format("crash-report service answered {}", reply.status));
}

void sentry_add_breadcrumb(const Json& crumb) {
    auto client = current_client();
    if (!client) return;
    Json kept = scrub_breadcrumb(crumb, nullptr, client->forbidden);
    if (kept.is_null()) return;
    std::lock_guard lock(client->crumbs_mutex);
    client->breadcrumbs.push_back(std::move(kept));
    while (client->breadcrumbs.size() > client->max_breadcrumbs)
        client->breadcrumbs.pop_front();
}

namespace {
std::terminate_handler g_previous_terminate = nullptr;

[[noreturn]] void report_then_terminate() {
    if (auto error = std::current_exception()) {
        try {
            sentry_capture_exception(error);
        } catch (...) {
            log_.exception("Sentry capture failed");
        }
    }
    if (g_previous_terminate) g_previous_terminate();
    std::abort();
}
} // namespace

void install_sentry_terminate_handler() {
    static std::once_flag once;
    std::call_once(once, [] { g_previous_terminate = std::set_terminate(report_then_terminate); });
}

} // namespace quillet_telemetry
