#include "support/http_client.h"

#include "support/url.h"

#include "support/logging.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <array>
#include <cctype>
#include <mutex>

namespace support::http {
namespace {

Logger log_("backend.http_client");

// libcurl (and the TLS, LDAP, Kerberos and SSH libraries it pulls in) is loaded on the first
// outgoing request rather than at process start: an idle dashboard that talks to no outside
// service keeps a few megabytes less resident.
struct CurlApi {
    decltype(&curl_global_init) global_init;
    decltype(&curl_share_init) share_init;
    decltype(&curl_share_setopt) share_setopt;
    decltype(&curl_easy_init) easy_init;
    decltype(&curl_easy_cleanup) easy_cleanup;
    decltype(&curl_easy_reset) easy_reset;
    decltype(&curl_easy_setopt) easy_setopt;
    decltype(&curl_easy_perform) easy_perform;
    decltype(&curl_easy_getinfo) easy_getinfo;
    decltype(&curl_easy_strerror) easy_strerror;
    decltype(&curl_slist_append) slist_append;
    decltype(&curl_slist_free_all) slist_free_all;
};

template <typename F> void bind_symbol(void* lib, const char* name, F& target, bool& ok) {
    target = reinterpret_cast<F>(dlsym(lib, name));
    if (!target) ok = false;
}

// One connection cache, DNS cache and TLS session cache for the whole process.
struct Shared {
    CurlApi api{};
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    std::string load_error;
};

void lock_cb(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
}
void unlock_cb(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[data].unlock();
}

Shared* load_shared() {
    auto* st = new Shared; // lives for the process; handles may be used during exit
    void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        st->load_error = std::string("libcurl is not available: ") + dlerror();
        return st;
    }
    bool ok = true;
    CurlApi& a = st->api;
    bind_symbol(lib, "curl_global_init", a.global_init, ok);
    bind_symbol(lib, "curl_share_init", a.share_init, ok);
    bind_symbol(lib, "curl_share_setopt", a.share_setopt, ok);
    bind_symbol(lib, "curl_easy_init", a.easy_init, ok);
    bind_symbol(lib, "curl_easy_cleanup", a.easy_cleanup, ok);
    bind_symbol(lib, "curl_easy_reset", a.easy_reset, ok);
    bind_symbol(lib, "curl_easy_setopt", a.easy_setopt, ok);
    bind_symbol(lib, "curl_easy_perform", a.easy_perform, ok);
    bind_symbol(lib, "curl_easy_getinfo", a.easy_getinfo, ok);
    bind_symbol(lib, "curl_easy_strerror", a.easy_strerror, ok);
    bind_symbol(lib, "curl_slist_append", a.slist_append, ok);
    bind_symbol(lib, "curl_slist_free_all", a.slist_free_all, ok);
    if (!ok) {
        st->load_error = "libcurl lacks a required function";
        return st;
    }
    a.global_init(CURL_GLOBAL_DEFAULT);
    st->share = a.share_init();
    a.share_setopt(st->share, CURLSHOPT_LOCKFUNC, lock_cb);
    a.share_setopt(st->share, CURLSHOPT_UNLOCKFUNC, unlock_cb);
    a.share_setopt(st->share, CURLSHOPT_USERDATA, st);
    a.share_setopt(st->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    a.share_setopt(st->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    a.share_setopt(st->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return st;
}

Shared& shared() {
    static Shared* s = load_shared();
    if (!s->load_error.empty()) throw TransportError(s->load_error);
    return *s;
}

// One easy handle per thread, reset before each use.
struct EasyHandle {
    explicit EasyHandle(const CurlApi& api) : api(api), curl(api.easy_init()) {}
    ~EasyHandle() {
        if (curl) api.easy_cleanup(curl);
    }
    const CurlApi& api;
    CURL* curl;
};

struct Transfer {
    const Request* request;
    Response response;
    bool head_done = false;
    bool aborted_by_callback = false;
};

std::string lower(std::string s) {
    for (auto& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

size_t header_cb(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
        // A new status line (after a redirect or a 100 Continue) starts a new header block.
        t->response.headers.clear();
        auto sp = line.find(' ');
        if (sp != std::string::npos) t->response.status = std::atoi(line.c_str() + sp + 1);
    } else if (auto colon = line.find(':'); colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        const auto b = value.find_first_not_of(" \t");
        value = b == std::string::npos ? "" : value.substr(b);
        t->response.headers.emplace_back(lower(line.substr(0, colon)), value);
    }
    return size * n;
}

size_t write_cb(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    if (t->request->on_data) {
        if (!t->request->on_data(std::string_view(data, len), t->response)) {
            t->aborted_by_callback = true;
            return 0; // makes curl stop with CURLE_WRITE_ERROR
        }
        return len;
    }
    t->response.body.append(data, len);
    return len;
}

int progress_cb(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* t = static_cast<const Transfer*>(user);
    return t->request->cancelled() ? 1 : 0; // non-zero aborts the transfer
}

// "GET https://host/path", without the query, which may carry secrets.
std::string describe(const Request& request) {
    return request.method + " " + request.url.substr(0, request.url.find('?'));
}

} // namespace

std::optional<std::string> Response::header(const std::string& name) const {
    const std::string want = lower(name);
    for (const auto& [k, v] : headers)
        if (k == want) return v;
    return std::nullopt;
}

nlohmann::json Response::json() const {
    return nlohmann::json::parse(body);
}

StatusError::StatusError(Response r)
    : std::runtime_error("HTTP " + std::to_string(r.status)), response(std::move(r)) {}

Response perform(const Request& request) {
    if (request.cancelled && request.cancelled())
        throw TransportError("cancelled (" + describe(request) + ")");
    Shared& s = shared();
    const CurlApi& api = s.api;
    thread_local EasyHandle handle(api);
    CURL* c = handle.curl;
    if (!c) throw TransportError("cannot create an HTTP handle");
    api.easy_reset(c);

    Transfer t{&request, {}, false, false};
    curl_slist* headers = nullptr;
    for (const auto& [k, v] : request.headers)
        headers = api.slist_append(headers, (k + ": " + v).c_str());
    // curl would otherwise send "Expect: 100-continue" for larger bodies and wait for it, and
    // label every POST body as a form.
    headers = api.slist_append(headers, "Expect:");
    bool has_content_type = false;
    for (const auto& [k, v] : request.headers)
        if (lower(k) == "content-type") has_content_type = true;
    if (!has_content_type) headers = api.slist_append(headers, "Content-Type:");

    api.easy_setopt(c, CURLOPT_SHARE, s.share);
    api.easy_setopt(c, CURLOPT_URL, request.url.c_str());
    api.easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    api.easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    api.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                    static_cast<long>(request.connect_timeout.count()));
    api.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    api.easy_setopt(c, CURLOPT_ACCEPT_ENCODING, ""); // whatever curl can decode
    api.easy_setopt(c, CURLOPT_HEADERFUNCTION, header_cb);
    api.easy_setopt(c, CURLOPT_HEADERDATA, &t);
    api.easy_setopt(c, CURLOPT_WRITEFUNCTION, write_cb);
    api.easy_setopt(c, CURLOPT_WRITEDATA, &t);
    if (request.cancelled) {
        api.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        api.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress_cb);
        api.easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    }
    if (request.method == "GET") {
        api.easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        api.easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
        api.easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        api.easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
        api.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                        static_cast<curl_off_t>(request.body.size()));
    }

    const CURLcode rc = api.easy_perform(c);
    api.slist_free_all(headers);
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.aborted_by_callback)) {
        const bool timed_out = rc == CURLE_OPERATION_TIMEDOUT;
        throw TransportError(std::string(api.easy_strerror(rc)) + " (" + describe(request) + ")",
                             timed_out);
    }
    long status = 0;
    api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    t.response.status = static_cast<int>(status);
    return std::move(t.response);
}

Response perform_checked(const Request& request) {
    Response r = perform(request);
    if (r.status >= 400) throw StatusError(std::move(r));
    return r;
}

nlohmann::json get_json(const std::string& url, Headers headers,
                        std::chrono::milliseconds timeout) {
    headers.emplace_back("Accept", "application/json");
    Request req{.method = "GET", .url = url, .headers = std::move(headers), .timeout = timeout};
    return perform_checked(req).json();
}

nlohmann::json post_json(const std::string& url, const nlohmann::json& body, Headers headers,
                         std::chrono::milliseconds timeout) {
    headers.emplace_back("Content-Type", "application/json");
    headers.emplace_back("Accept", "application/json");
    Request req{.method = "POST",
                .url = url,
                .headers = std::move(headers),
                .body = body.dump(),
                .timeout = timeout};
    Response r = perform_checked(req);
    if (r.body.empty()) return nullptr;
    return r.json();
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& [k, v] : fields) {
        if (!out.empty()) out += '&';
        out += url_encode(k) + "=" + url_encode(v);
    }
    return out;
}

std::vector<SseParser::Event> SseParser::feed(std::string_view chunk) {
    std::vector<Event> out;
    buffer_.append(chunk);
    size_t start = 0;
    for (;;) {
        size_t nl = buffer_.find_first_of("\r\n", start);
        if (nl == std::string::npos) break;
        // A "\r" at the very end may be the first half of "\r\n": wait for more.
        if (buffer_[nl] == '\r' && nl + 1 == buffer_.size()) break;
        std::string line = buffer_.substr(start, nl - start);
        start = nl + ((buffer_[nl] == '\r' && buffer_[nl + 1] == '\n') ? 2 : 1);
        if (line.empty()) {
            if (has_data_ || !current_.event.empty()) {
                if (current_.event.empty()) current_.event = "message";
                if (!current_.data.empty() && current_.data.back() == '\n')
                    current_.data.pop_back();
                out.push_back(std::move(current_));
            }
            current_ = Event{};
            has_data_ = false;
            continue;
        }
        if (line[0] == ':') continue; // comment
        const auto colon = line.find(':');
        std::string field = line.substr(0, colon);
        std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
        if (!value.empty() && value[0] == ' ') value.erase(0, 1);
        if (field == "event")
            current_.event = value;
        else if (field == "data") {
            current_.data += value + "\n";
            has_data_ = true;
        } else if (field == "id")
            current_.id = value;
    }
    buffer_.erase(0, start);
    return out;
}

} // namespace support::http
