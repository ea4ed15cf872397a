#include "updater.h"

#include "constants.h"
#include "errors.h"
#include "paths.h"
#include "runtime_settings.h"
#include "support/background.h"
#include "support/crypto.h"
#include "support/env.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/logging.h"
#include "support/subprocess.h"
#include "support/text.h"
#include "support/timeutil.h"
#include "support/url.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>

#ifndef NIMBAL_DEFAULT_RELEASES_URL
#define NIMBAL_DEFAULT_RELEASES_URL ""
#endif

namespace backend {
namespace fs = std::filesystem;
namespace http = support::http;
using namespace std::chrono_literals;

const char* const DEFAULT_RELEASES_URL = NIMBAL_DEFAULT_RELEASES_URL;

namespace {

support::Logger log_("backend.updater");

std::mutex g_mutex; // guards the test overrides and the activity record
std::optional<bool> g_frozen_override;
std::optional<std::optional<std::string>> g_platform_override;
std::optional<std::string> g_version_override;
std::function<void(const fs::path&)> g_opener_override;
std::function<void()> g_exit_override;
std::vector<std::pair<std::string, std::string>> g_runner_env_override;
UpdateActivity g_activity;
std::mutex g_check_mutex; // one check at a time

// The caches are single references replaced whole.
std::shared_ptr<const UpdateInfo> g_staged;
std::shared_ptr<const UpdateInfo> g_native;
std::mutex g_cache_mutex;

std::atomic<std::uintmax_t> g_received{0};
std::atomic<std::uintmax_t> g_total{0};
std::atomic<bool> g_downloading{false};

std::chrono::milliseconds ms(double seconds) {
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

std::string running_version() {
    std::lock_guard lock(g_mutex);
    return g_version_override.value_or(VERSION);
}

std::string as_text(const nlohmann::json& v) {
    if (v.is_null()) return "";
    if (v.is_string()) return v.get<std::string>();
    return v.dump();
}

std::string head(const std::string& body, size_t n = 200) {
    return body.substr(0, n);
}

void set_cache(std::shared_ptr<const UpdateInfo>& slot, std::optional<UpdateInfo> info) {
    std::lock_guard lock(g_cache_mutex);
    slot = info ? std::make_shared<const UpdateInfo>(std::move(*info)) : nullptr;
}

std::optional<UpdateInfo> get_cache(const std::shared_ptr<const UpdateInfo>& slot) {
    std::lock_guard lock(g_cache_mutex);
    if (!slot) return std::nullopt;
    return *slot;
}

void note_error(const std::string& error) {
    std::lock_guard lock(g_mutex);
    g_activity.last_error = error;
}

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

// POSTs `body` to the release service's download endpoint; the pre-signed URL, or nothing
// with one warning naming the case.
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

// Streams `url` into `partial`; false (file removed) on any failure.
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

// Hashes `partial`, renames it to `target` when the digest matches; removes it otherwise.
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

// ---- unpacking ----

struct ArchiveCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};

// Why a member's name is unsafe, or nothing; `relative` gets the normalised name.
bool safe_member_name(const std::string& name, fs::path& relative) {
    if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
    if (name.size() > 1 && name[1] == ':') return false; // a Windows drive
    if (name.find('\0') != std::string::npos) return false;
    relative.clear();
    size_t start = 0;
    while (start <= name.size()) {
        const size_t end = name.find_first_of("/\\", start);
        const std::string part =
            name.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part == "..") return false;
        if (!part.empty() && part != ".") relative /= part;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return true;
}

std::string type_name(mode_t type) {
    switch (type) {
    case AE_IFCHR: return "character device";
    case AE_IFBLK: return "block device";
    case AE_IFIFO: return "fifo";
    case AE_IFSOCK: return "socket";
    default: return std::to_string(static_cast<unsigned>(type));
    }
}

enum class Unpack { Ok, Refused, Failed };

// Extracts every member of the archive under `root`, refusing the whole archive at the first
// member that is not a plain file or folder inside it.
Unpack unpack(const fs::path& tarball, const fs::path& root, std::string& failure) {
    std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    if (archive_read_open_filename(a.get(), tarball.c_str(), DOWNLOAD_CHUNK_BYTES) != ARCHIVE_OK) {
        failure = archive_error_string(a.get()) ? archive_error_string(a.get()) : "cannot open";
        return Unpack::Failed;
    }
    std::uintmax_t total = 0;
    size_t members = 0;
    std::string buf(DOWNLOAD_CHUNK_BYTES, '\0');
    for (;;) {
        archive_entry* entry = nullptr;
        const int rc = archive_read_next_header(a.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK) {
            failure = archive_error_string(a.get()) ? archive_error_string(a.get()) : "bad header";
            return Unpack::Failed;
        }
        if (++members > MAX_MEMBERS) {
            failure = "more than " + std::to_string(MAX_MEMBERS) + " members";
            return Unpack::Failed;
        }
        const char* raw = archive_entry_pathname(entry);
        const std::string name = raw ? raw : "";
        fs::path relative;
        if (!safe_member_name(name, relative)) {
            log_.warning("stage_update: unsafe path '{}' \u2014 aborting", name);
            return Unpack::Refused;
        }
        const mode_t type = archive_entry_filetype(entry);
        if (archive_entry_hardlink(entry) || type == AE_IFLNK) {
            log_.warning("stage_update: link member '{}' \u2014 aborting", name);
            return Unpack::Refused;
        }
        if (type != AE_IFREG && type != AE_IFDIR) {
            log_.warning("stage_update: non-file/dir member '{}' (type={})", name, type_name(type));
            return Unpack::Refused;
        }
        const fs::path target = root / relative;
        std::error_code ec;
        if (type == AE_IFDIR) {
            fs::create_directories(target, ec);
            if (ec) {
                failure = target.string() + ": " + ec.message();
                return Unpack::Failed;
            }
            continue;
        }
        if (relative.empty()) {
            log_.warning("stage_update: unsafe path '{}' \u2014 aborting", name);
            return Unpack::Refused;
        }
        if (archive_entry_size_is_set(entry) &&
            static_cast<std::uintmax_t>(archive_entry_size(entry)) > MAX_MEMBER_BYTES) {
            failure = name + " is larger than the limit of a member";
            return Unpack::Failed;
        }
        fs::create_directories(target.parent_path(), ec);
        // The archive's owners, times and permissions are not applied; only whether a file
        // is a program survives (the runner must be executable).
        const bool program = (archive_entry_perm(entry) & 0111) != 0;
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                              program ? 0755 : 0644);
        if (fd < 0) {
            failure = target.string() + ": " + std::strerror(errno);
            return Unpack::Failed;
        }
        std::uintmax_t size = 0;
        for (;;) {
            const la_ssize_t n = archive_read_data(a.get(), buf.data(), buf.size());
            if (n == 0) break;
            if (n < 0) {
                ::close(fd);
                failure = archive_error_string(a.get()) ? archive_error_string(a.get()) : "read";
                return Unpack::Failed;
            }
            size += static_cast<std::uintmax_t>(n);
            total += static_cast<std::uintmax_t>(n);
            if (size > MAX_MEMBER_BYTES || total > MAX_UNPACKED_BYTES) {
                ::close(fd);
                failure = "the unpacked release is larger than the limit";
                return Unpack::Failed;
            }
            if (::write(fd, buf.data(), static_cast<size_t>(n)) != n) {
                ::close(fd);
                failure = target.string() + ": " + std::strerror(errno);
                return Unpack::Failed;
            }
        }
        if (::close(fd) != 0) {
            failure = target.string() + ": " + std::strerror(errno);
            return Unpack::Failed;
        }
    }
    return Unpack::Ok;
}

void remove_tree(const fs::path& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// The CMake build folder this executable was built in, when it builds the install root (a
// source install), so that the runner rebuilds what it replaced.
std::optional<fs::path> build_dir_of_this_executable() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    for (fs::path dir = exe.parent_path(); !dir.empty() && dir != dir.root_path();
         dir = dir.parent_path()) {
        const auto cache = support::read_file(dir / "CMakeCache.txt");
        if (!cache) continue;
        const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
        const size_t at = cache->find(key);
        if (at == std::string::npos) return std::nullopt;
        const size_t end = cache->find('\n', at);
        const fs::path source = cache->substr(at + key.size(), end - at - key.size());
        if (fs::equivalent(source, install_root(), ec)) return dir;
        return std::nullopt;
    }
    return std::nullopt;
}

nlohmann::json asset_for_platform(const UpdateInfo& info) {
    const auto platform = release_platform();
    if (!platform || !info.assets.is_object() || !info.assets.contains(*platform)) return nullptr;
    const auto& asset = info.assets[*platform];
    return asset.is_object() ? asset : nlohmann::json();
}

void record_check_end() {
    std::lock_guard lock(g_mutex);
    g_activity.last_checked_at = support::iso_format_utc(support::utc_now());
}

} // namespace

std::string releases_base_url() {
    std::string base = support::env_get("SORVANE_RELEASES_URL");
    if (base.empty()) base = DEFAULT_RELEASES_URL;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    return base;
}

bool is_frozen() {
    {
        std::lock_guard lock(g_mutex);
        if (g_frozen_override) return *g_frozen_override;
    }
    // A checkout has its build files at the install root; an installed package does not.
    std::error_code ec;
    return !fs::exists(install_root() / "CMakeLists.txt", ec);
}

std::optional<std::string> release_platform() {
    {
        std::lock_guard lock(g_mutex);
        if (g_platform_override) return *g_platform_override;
    }
    switch (current_platform()) {
    case Platform::MacOS: return "macos";
    case Platform::Windows: return "windows";
    default: return std::nullopt;
    }
}

fs::path updates_dir() {
    return app_home() / ".updates";
}

fs::path backups_dir() {
    return app_home() / ".backups";
}

fs::path staged_path_for(const std::string& version) {
    return updates_dir() / ("v" + version);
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

std::optional<fs::path> stage_update(const fs::path& tarball) {
    std::error_code ec;
    if (!fs::is_regular_file(tarball, ec)) {
        log_.warning("stage_update: tarball missing: {}", tarball.string());
        return std::nullopt;
    }
    std::string label = tarball.stem().string(); // drops ".gz"
    if (label.size() > 4 && label.ends_with(".tar")) label.resize(label.size() - 4);
    if (label.empty() || label.front() != 'v') label = "v" + label;
    const fs::path staged = updates_dir() / label;
    remove_tree(staged);
    fs::create_directories(staged, ec);
    if (ec) {
        log_.warning("stage_update: extraction failed: {}", ec.message());
        return std::nullopt;
    }
    std::string failure;
    const Unpack result = unpack(tarball, staged, failure);
    if (result != Unpack::Ok) {
        if (result == Unpack::Failed) log_.warning("stage_update: extraction failed: {}", failure);
        note_error(result == Unpack::Refused
                       ? "The release archive holds something other than plain files and "
                         "folders inside it, so it was refused."
                       : "The release archive could not be unpacked: " + failure + ".");
        remove_tree(staged);
        return std::nullopt;
    }
    if (!fs::is_regular_file(staged / "backend" / BACKEND_MARKER, ec)) {
        log_.warning("stage_update: {} has no backend/{}; not this product's code", label,
                     BACKEND_MARKER);
        note_error("The release archive does not hold this product's code.");
        remove_tree(staged);
        return std::nullopt;
    }
    log_.info("stage_update: ready at {}", staged.string());
    return staged;
}

bool is_version_controlled_checkout() {
    std::error_code ec;
    return fs::exists(install_root() / ".git", ec);
}

std::string checkout_refusal() {
    return "This copy of Nimbal Email is a git checkout (" + install_root().string() +
           "); update it with git instead.";
}

void apply_update_now(const fs::path& staged_dir, int port) {
    // A working copy of the repository is updated with git; swapping its trees would bury the
    // developer's changes in a backup.
    if (is_version_controlled_checkout())
        throw UpdateRefused(checkout_refusal());
    const fs::path runner = install_root() / "scripts" / "updater_runner";
    std::error_code ec;
    if (!fs::is_regular_file(runner, ec))
        throw KeyLookupError("updater_runner not found at " + runner.string());
    fs::create_directories(updates_dir());
    const fs::path log =
        updates_dir() / ("runner-" + std::to_string(static_cast<long>(::getpid())) + ".log");
    std::vector<std::pair<std::string, std::string>> env = {
        {"NIMBAL_INSTALL_ROOT", install_root().string()},
        {"NIMBAL_APP_HOME", app_home().string()},
        {"NIMBAL_SERVER_PID", std::to_string(static_cast<long>(::getpid()))},
        {"NIMBAL_HOST", "127.0.0.1"},
        {"NIMBAL_PORT", std::to_string(port)},
    };
    if (const auto build = build_dir_of_this_executable())
        env.emplace_back("NIMBAL_BUILD_DIR", build->string());
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && exe.filename() == APP_SLUG) env.emplace_back("NIMBAL_RESTART", exe.string());
    {
        std::lock_guard lock(g_mutex);
        for (const auto& [k, v] : g_runner_env_override) {
            std::erase_if(env, [&k](const auto& e) { return e.first == k; });
            env.emplace_back(k, v);
        }
    }
    try {
        // The runner is run by the shell, so a tree unpacked without its executable bit
        // still updates.
        const pid_t pid = support::spawn_process(
            {"/bin/sh", runner.string(), staged_dir.string()},
            support::SpawnOptions{.output = log, .new_session = true, .env = env});
        log_.info("apply_update_now: runner spawned (pid={}, log={})", pid, log.string());
    } catch (const std::exception& e) {
        log_.error("apply_update_now: failed to spawn runner: {} (log={})", e.what(),
                   log.string());
        throw;
    }
}

void apply_update_on_next_restart(const fs::path& staged_dir) {
    if (is_version_controlled_checkout()) throw UpdateRefused(checkout_refusal());
    std::string version = staged_dir.filename().string();
    version.erase(0, version.find_first_not_of('v') == std::string::npos
                         ? version.size()
                         : version.find_first_not_of('v'));
    save_runtime_settings(
        {{"pending_update", {{"staged_dir", staged_dir.string()}, {"version", version}}}});
    log_.info("apply_update_on_next_restart: flagged {}", staged_dir.string());
}

std::optional<nlohmann::json> get_pending_update() {
    const auto v = load_runtime_settings()["pending_update"];
    if (!v.is_object() || v.empty()) return std::nullopt;
    return nlohmann::json(v);
}

void clear_pending_update() {
    save_runtime_settings({{"pending_update", nullptr}});
}

std::optional<UpdateInfo> cached_staged_update() {
    return get_cache(g_staged);
}

void poll_and_stage() noexcept {
    try {
        const auto info = check_for_updates();
        if (!info) return;
        log_.info("update available: {} (currently running {})", info->version, running_version());
        const fs::path staged = staged_path_for(info->version);
        std::error_code ec;
        if (fs::is_regular_file(staged / "backend" / BACKEND_MARKER, ec)) {
            set_cache(g_staged, info);
            log_.info("update {} already staged at {}", info->version, staged.string());
            return;
        }
        const auto tarball = download_update(*info);
        if (!tarball) return;
        if (!stage_update(*tarball)) return;
        set_cache(g_staged, info);
        log_.info("update {} staged and ready", info->version);
    } catch (const std::exception& e) {
        log_.error("update check failed: {}", e.what());
        note_error(std::string("The update check failed: ") + e.what());
    }
}

void poll_native() noexcept {
    try {
        const auto info = check_for_updates();
        if (!info) {
            set_cache(g_native, std::nullopt);
            return;
        }
        const auto platform = release_platform();
        if (asset_for_platform(*info).is_null()) {
            log_.info("native update {} has no {} installer; not surfacing", info->version,
                      platform.value_or("null"));
            set_cache(g_native, std::nullopt);
            return;
        }
        log_.info("native update available: {} (running {})", info->version, running_version());
        set_cache(g_native, info);
    } catch (const std::exception& e) {
        log_.error("update check failed: {}", e.what());
    }
}

std::optional<UpdateInfo> cached_native_update() {
    return get_cache(g_native);
}

std::optional<fs::path> download_installer(const UpdateInfo& info) {
    const nlohmann::json asset = asset_for_platform(info);
    const std::string platform = release_platform().value_or("null");
    if (asset.is_null()) {
        log_.warning("download_installer: no asset for platform {}", platform);
        return std::nullopt;
    }
    if (!asset.contains("sha256") || !asset["sha256"].is_string() ||
        asset["sha256"].get<std::string>().size() != 64) {
        log_.warning("download_installer: asset missing/!malformed sha256");
        return std::nullopt;
    }
    const std::string digest = support::to_lower_ascii(asset["sha256"].get<std::string>());
    fs::create_directories(updates_dir());
    const fs::path target = updates_dir() / detail::installer_filename(info, asset);
    if (reuse_if_verified(target, digest, "download_installer")) return target;
    const auto url =
        signed_url({{"version", info.version}, {"platform", platform}}, "download_installer");
    if (!url) return std::nullopt;
    const fs::path partial = target.string() + ".partial";
    if (!stream_to(*url, partial, "download_installer")) return std::nullopt;
    return verify_and_keep(partial, target, digest, "download_installer");
}

void open_installer(const fs::path& path) {
    std::function<void(const fs::path&)> opener;
    {
        std::lock_guard lock(g_mutex);
        opener = g_opener_override;
    }
    if (opener) return opener(path);
#if defined(__APPLE__)
    const auto r = support::run_command({"open", path.string()}, std::chrono::seconds(60));
    if (r.exit_code != 0)
        throw std::runtime_error("open exited with " + std::to_string(r.exit_code) + ": " + r.err);
#elif defined(_WIN32)
    // The shell's default action for the file runs the setup program.
    const auto r = support::run_command(
        {"rundll32.exe", "shell32.dll,ShellExec_RunDLL", path.string()}, std::chrono::seconds(60));
    if (r.exit_code != 0) throw std::runtime_error("the Windows shell could not open the file");
#else
    throw std::runtime_error("open_installer unsupported on linux");
#endif
}

void run_update_check() noexcept {
    std::lock_guard check(g_check_mutex);
    {
        std::lock_guard lock(g_mutex);
        g_activity.checking = true;
        g_activity.last_error.clear();
    }
    if (is_frozen())
        poll_native();
    else
        poll_and_stage();
    record_check_end();
    std::lock_guard lock(g_mutex);
    g_activity.checking = false;
}

UpdateActivity update_activity() {
    UpdateActivity a;
    {
        std::lock_guard lock(g_mutex);
        a = g_activity;
    }
    if (g_downloading) a.progress = std::make_pair(g_received.load(), g_total.load());
    return a;
}

void exit_for_update() {
    std::function<void()> exit;
    {
        std::lock_guard lock(g_mutex);
        exit = g_exit_override;
    }
    if (exit) return exit();
    std::fflush(nullptr);
    std::_Exit(0);
}

void consume_pending_update(int port) {
    const auto pending = get_pending_update();
    if (is_frozen()) {
        if (pending) {
            log_.info("frozen build: clearing stale pending_update flag");
            clear_pending_update();
        }
        return;
    }
    if (!pending) return;
    const std::string dir = as_text(pending->value("staged_dir", nlohmann::json()));
    std::error_code ec;
    if (dir.empty() || !fs::is_directory(dir, ec)) {
        log_.warning("pending_update points at missing dir {}; clearing", dir);
        clear_pending_update();
        return;
    }
    if (is_version_controlled_checkout()) {
        log_.warning("pending_update: {} is a git checkout; not applying {}",
                     install_root().string(), dir);
        clear_pending_update();
        return;
    }
    log_.info("pending_update found, applying staged {}", dir);
    clear_pending_update();
    apply_update_now(dir, port); // a failure aborts start-up; the record is gone already
    exit_for_update();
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

std::string installer_filename(const UpdateInfo& info, const nlohmann::json& asset) {
    if (asset.is_object() && asset.contains("filename") && asset["filename"].is_string()) {
        const std::string name = asset["filename"].get<std::string>();
        const size_t cut = name.find_last_of("/\\");
        const std::string last = cut == std::string::npos ? name : name.substr(cut + 1);
        if (!last.empty() && last != "." && last != ".." &&
            last.find('\0') == std::string::npos)
            return last;
    }
    const std::string platform = release_platform().value_or("null");
    return "nimbal-email-" + info.version + "-" + platform + "." +
           (platform == "windows" ? "exe" : "dmg");
}

void set_build_for_testing(std::optional<bool> frozen, std::optional<std::string> platform) {
    std::lock_guard lock(g_mutex);
    g_frozen_override = frozen;
    if (frozen)
        g_platform_override = platform;
    else
        g_platform_override.reset();
}

void set_installer_opener_for_testing(std::function<void(const fs::path&)> opener) {
    std::lock_guard lock(g_mutex);
    g_opener_override = std::move(opener);
}

void set_running_version_for_testing(std::optional<std::string> version) {
    std::lock_guard lock(g_mutex);
    g_version_override = std::move(version);
}

void set_runner_env_for_testing(std::vector<std::pair<std::string, std::string>> env) {
    std::lock_guard lock(g_mutex);
    g_runner_env_override = std::move(env);
}

void set_exit_for_testing(std::function<void()> exit) {
    std::lock_guard lock(g_mutex);
    g_exit_override = std::move(exit);
}

void reset_updater_state() {
    set_cache(g_staged, std::nullopt);
    set_cache(g_native, std::nullopt);
    std::lock_guard lock(g_mutex);
    g_activity = UpdateActivity{};
    g_frozen_override.reset();
    g_platform_override.reset();
    g_version_override.reset();
    g_opener_override = nullptr;
    g_exit_override = nullptr;
    g_runner_env_override.clear();
}

} // namespace detail

} // namespace backend
