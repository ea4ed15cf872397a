// The release check: the release service's address, its answer to GET /api/latest, and the
// rule that tells a newer version.
#include "support/env.h"
#include "support/http_client.h"
#include "support/logging.h"
#include "support/text.h"
#include "updater.h"
#include "updater_internal.h"

#include <algorithm>
#include <variant>

#ifndef NIMBAL_DEFAULT_RELEASES_URL
#define NIMBAL_DEFAULT_RELEASES_URL ""
#endif

namespace backend {
namespace http = support::http;
using namespace updater_internal;

const char* const DEFAULT_RELEASES_URL = NIMBAL_DEFAULT_RELEASES_URL;

namespace {

support::Logger log_("backend.updater");

// A version names files and folders in .updates/: only plain version characters.
bool is_safe_version(const std::string& v) {
    if (v.empty() || v.size() > 64 || v.front() == '.' || v.front() == '-') return false;
    for (char c : v)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' ||
              c == '+'))
            return false;
    return v.find("..") == std::string::npos;
}

// Downloaded code is trusted only through a digest that came over https; plain http is
// accepted for a service on this machine (tests, a local mirror).
bool is_trusted_service(const std::string& base) {
    if (base.rfind("https://", 0) == 0) return true;
    if (base.rfind("http://", 0) != 0) return false;
    const std::string rest = base.substr(7);
    const std::string host = rest.substr(0, rest.find_first_of(":/"));
    return host == "127.0.0.1" || host == "localhost" || rest.rfind("[::1]", 0) == 0;
}

} // namespace

std::string releases_base_url() {
    std::string base = support::env_get("SORVANE_RELEASES_URL");
    if (base.empty()) base = DEFAULT_RELEASES_URL;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    return base;
}

std::optional<UpdateInfo> check_for_updates() {
    const std::string base = releases_base_url();
    if (base.empty()) {
        log_.info("update check skipped: no release service is configured in this build");
        return std::nullopt;
    }
    if (!is_trusted_service(base)) {
        log_.warning("update check: the release service must be reached over https; skipping");
        note_error("The release service address is not https.");
        return std::nullopt;
    }
    http::Response r;
    try {
        http::Request request;
        request.url = base + "/api/latest";
        request.headers = {{"Accept", "application/json"}};
        request.timeout = ms(LATEST_TIMEOUT_SECONDS);
        r = http::perform(request);
    } catch (const http::TransportError& e) {
        log_.info("update check skipped: {}", e.what());
        note_error(std::string("The release service could not be reached: ") + e.what());
        return std::nullopt;
    }
    if (r.status == 404) return std::nullopt;
    if (r.status != 200) {
        log_.warning("update check non-200: {} {}", r.status, head(r.body));
        note_error("The release service answered " + std::to_string(r.status) + ".");
        return std::nullopt;
    }
    const auto j = nlohmann::json::parse(r.body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        log_.warning("update check: non-JSON response");
        note_error("The release service answered something that is not JSON.");
        return std::nullopt;
    }
    if (!j.contains("version") || !j["version"].is_string() ||
        j["version"].get<std::string>().empty())
        return std::nullopt;
    const std::string version = j["version"].get<std::string>();
    if (!detail::is_newer(version, running_version())) return std::nullopt;
    if (!j.contains("sha256") || !j["sha256"].is_string() ||
        j["sha256"].get<std::string>().size() != 64) {
        log_.warning("update check: manifest missing or malformed sha256; skipping");
        note_error("The newest release has no valid checksum, so it is not offered.");
        return std::nullopt;
    }
    if (!is_safe_version(version)) {
        log_.warning("update check: malformed version '{}'; skipping", head(version, 80));
        note_error("The newest release has a malformed version number.");
        return std::nullopt;
    }
    if (!signed_by_publisher(j, version, j["sha256"].get<std::string>())) return std::nullopt;
    UpdateInfo info;
    info.version = version;
    info.released_at = as_text(j.value("released_at", nlohmann::json()));
    info.release_notes = as_text(j.value("release_notes", nlohmann::json()));
    info.sha256 = support::to_lower_ascii(j["sha256"].get<std::string>());
    if (j.contains("min_supported") && j["min_supported"].is_string())
        info.min_supported = j["min_supported"].get<std::string>();
    if (j.contains("assets") && j["assets"].is_object()) info.assets = j["assets"];
    return info;
}

namespace detail {

bool is_newer(const std::string& candidate, const std::string& current) {
    // (0, number) for a numeric part, (1, text) otherwise; a prefix is the smaller.
    using Part = std::pair<int, std::variant<unsigned long long, std::string>>;
    auto parse = [](const std::string& v) {
        std::vector<Part> parts;
        size_t start = 0;
        for (;;) {
            const size_t dot = v.find('.', start);
            const std::string p = v.substr(start, dot == std::string::npos ? dot : dot - start);
            const bool numeric =
                !p.empty() && p.size() < 19 &&
                std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; });
            if (numeric)
                parts.emplace_back(0, std::stoull(p));
            else
                parts.emplace_back(1, p);
            if (dot == std::string::npos) break;
            start = dot + 1;
        }
        return parts;
    };
    const auto a = parse(candidate), b = parse(current);
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        if (a[i].first != b[i].first) return a[i].first > b[i].first;
        if (a[i].second != b[i].second) return a[i].second > b[i].second;
    }
    return a.size() > b.size();
}

} // namespace detail

} // namespace backend
