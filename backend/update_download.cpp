// The verified download of a release: the pre-signed address from the release service, the
// archive streamed into a .partial file, kept under its final name only when its SHA-256 is
// the published one.
#include "support/crypto.h"
#include "support/http_client.h"
#include "support/logging.h"
#include "updater.h"
#include "updater_internal.h"

#include <atomic>
#include <cstdio>

namespace backend {
namespace fs = std::filesystem;
namespace http = support::http;
using namespace updater_internal;

namespace {

support::Logger log_("backend.updater");

std::atomic<std::uintmax_t> g_received{0};
std::atomic<std::uintmax_t> g_total{0};
std::atomic<bool> g_downloading{false};

} // namespace

namespace updater_internal {

std::optional<std::string> signed_url(const nlohmann::json& body, const char* who) {
    http::Response r;
    try {
        http::Request request;
        request.method = "POST";
        request.url = releases_base_url() + "/api/download";
        request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
        request.body = body.dump();
        request.timeout = ms(DOWNLOAD_REQUEST_TIMEOUT_SECONDS);
        r = http::perform(request);
    } catch (const http::TransportError& e) {
        log_.warning("{}: signed-url request failed: {}", who, e.what());
        note_error(std::string("The release service could not be reached: ") + e.what());
        return std::nullopt;
    }
    if (r.status != 200) {
        log_.warning("{}: {} {}", who, r.status, head(r.body));
        note_error("The release service refused the download (" + std::to_string(r.status) + ").");
        return std::nullopt;
    }
    const auto j = nlohmann::json::parse(r.body, nullptr, false);
    if (j.is_discarded()) {
        log_.warning("{}: non-JSON response", who);
        note_error("The release service answered something that is not JSON.");
        return std::nullopt;
    }
    if (!j.is_object() || !j.contains("url") || !j["url"].is_string() ||
        j["url"].get<std::string>().empty()) {
        log_.warning("{}: response missing 'url'", who);
        note_error("The release service gave no download address.");
        return std::nullopt;
    }
    return j["url"].get<std::string>();
}

bool stream_to(const std::string& url, const fs::path& partial, const char* who) {
    std::error_code ec;
    std::FILE* out = std::fopen(partial.c_str(), "wb");
    if (!out) {
        log_.warning("{}: stream failed: cannot write {}", who, partial.string());
        note_error("The download could not be saved in " + partial.parent_path().string() + ".");
        return false;
    }
    g_received = 0;
    g_total = 0;
    g_downloading = true;
    std::string failure;
    try {
        http::Request request;
        request.url = url;
        request.timeout = ms(DOWNLOAD_STREAM_TIMEOUT_SECONDS);
        request.follow_redirects = false;
        bool first = true;
        request.on_data = [&](std::string_view chunk, const http::Response& head_of) {
            if (first) {
                first = false;
                if (!head_of.ok()) return false;
                if (auto len = head_of.header("content-length")) {
                    try {
                        g_total = std::stoull(*len);
                    } catch (const std::exception&) {
                    }
                }
            }
            if (g_received + chunk.size() > MAX_DOWNLOAD_BYTES) {
                failure = "the download is larger than " +
                          std::to_string(MAX_DOWNLOAD_BYTES / (1024 * 1024)) + " MiB";
                return false;
            }
            if (std::fwrite(chunk.data(), 1, chunk.size(), out) != chunk.size()) {
                failure = "writing the download failed";
                return false;
            }
            g_received += chunk.size();
            return true;
        };
        const http::Response r = http::perform(request);
        if (failure.empty() && !r.ok()) failure = "HTTP " + std::to_string(r.status);
    } catch (const std::exception& e) {
        if (failure.empty()) failure = e.what();
    }
    if (std::fclose(out) != 0 && failure.empty()) failure = "writing the download failed";
    g_downloading = false;
    if (!failure.empty()) {
        log_.warning("{}: stream failed: {}", who, failure);
        note_error("The download failed: " + failure + ".");
        fs::remove(partial, ec);
        return false;
    }
    return true;
}

std::optional<fs::path> verify_and_keep(const fs::path& partial, const fs::path& target,
                                        const std::string& expected, const char* who) {
    std::error_code ec;
    const std::string got = support::sha256_file_hex(partial).value_or("");
    if (got != expected) {
        log_.warning("{}: sha256 mismatch (got {}, expected {})", who, got, expected);
        note_error("The download did not match its published checksum and was deleted.");
        fs::remove(partial, ec);
        return std::nullopt;
    }
    fs::rename(partial, target, ec);
    if (ec) {
        log_.warning("{}: stream failed: {}", who, ec.message());
        fs::remove(partial, ec);
        return std::nullopt;
    }
    log_.info("{}: saved + verified {}", who, target.string());
    return target;
}

bool reuse_if_verified(const fs::path& target, const std::string& expected, const char* who) {
    std::error_code ec;
    if (!fs::is_regular_file(target, ec)) return false;
    if (support::sha256_file_hex(target).value_or("") != expected) return false;
    log_.info("{}: reusing verified {}", who, target.string());
    return true;
}

std::optional<std::pair<std::uintmax_t, std::uintmax_t>> download_progress() {
    if (!g_downloading) return std::nullopt;
    return std::make_pair(g_received.load(), g_total.load());
}

} // namespace updater_internal

std::optional<fs::path> download_update(const UpdateInfo& info) {
    fs::create_directories(updates_dir());
    const fs::path target = updates_dir() / ("v" + info.version + ".tar.gz");
    if (reuse_if_verified(target, info.sha256, "download_update")) return target;
    const auto url = signed_url({{"version", info.version}}, "download_update");
    if (!url) return std::nullopt;
    const fs::path partial = target.string() + ".partial";
    if (!stream_to(*url, partial, "download_update")) return std::nullopt;
    return verify_and_keep(partial, target, info.sha256, "download_update");
}

} // namespace backend
