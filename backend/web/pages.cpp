#include "web/pages.h"

#include "paths.h"
#include "support/files.h"
#include "support/text.h"

#include <chrono>
#include <system_error>

using namespace support;

namespace backend::web {
namespace fs = std::filesystem;

std::string asset_version() {
    long long newest = -1;
    std::error_code ec;
    const fs::path root = install_root() / "frontend";
    for (fs::recursive_directory_iterator
             it(root, fs::directory_options::skip_permission_denied, ec),
         end;
         !ec && it != end; it.increment(ec)) {
        std::error_code fec;
        if (!it->is_regular_file(fec)) continue;
        auto t = fs::last_write_time(it->path(), fec);
        if (fec) continue;
        auto sys = std::chrono::file_clock::to_sys(t);
        long long secs =
            std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
        newest = std::max(newest, secs);
    }
    if (newest < 0)
        newest = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    return std::to_string(newest);
}

std::string render_template_text(const std::string& text,
                                 const std::map<std::string, std::string>& vars) {
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (true) {
        const size_t open = text.find("{{", pos);
        if (open == std::string::npos) break;
        const size_t close = text.find("}}", open + 2);
        if (close == std::string::npos) break;
        out.append(text, pos, open - pos);
        const std::string name = trim(text.substr(open + 2, close - open - 2));
        if (auto it = vars.find(name); it != vars.end()) out += it->second;
        pos = close + 2;
    }
    out.append(text, pos, std::string::npos);
    return out;
}

std::optional<std::string> render_template(const std::string& name,
                                           const std::map<std::string, std::string>& vars) {
    const auto text = read_file(install_root() / "frontend" / "templates" / name);
    if (!text) return std::nullopt;
    return render_template_text(*text, vars);
}

std::string content_type_for(const fs::path& path) {
    const std::string ext = to_lower_ascii(path.extension().string());
    if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
    if (ext == ".css") return "text/css; charset=utf-8";
    if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
    if (ext == ".json") return "application/json";
    if (ext == ".webmanifest") return "application/manifest+json";
    if (ext == ".svg") return "image/svg+xml";
    if (ext == ".png") return "image/png";
    if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
    if (ext == ".gif") return "image/gif";
    if (ext == ".webp") return "image/webp";
    if (ext == ".ico") return "image/vnd.microsoft.icon";
    if (ext == ".woff2") return "font/woff2";
    if (ext == ".woff") return "font/woff";
    if (ext == ".txt" || ext == ".md") return "text/plain; charset=utf-8";
    if (ext == ".map") return "application/json";
    return "application/octet-stream";
}

Response serve_static_file(const fs::path& root, const std::string& relative,
                           const Request& request) {
    // Only plain relative names inside the root: no "..", no absolute paths, no NUL bytes.
    if (relative.empty() || relative.find('\0') != std::string::npos || relative[0] == '/' ||
        relative.find('\\') != std::string::npos)
        return Response::detail(404, "Not Found");
    fs::path rel(relative);
    for (const auto& part : rel)
        if (part == ".." || part == ".") return Response::detail(404, "Not Found");
    std::error_code ec;
    const fs::path canonical_root = fs::weakly_canonical(root, ec);
    const fs::path target = fs::weakly_canonical(root / rel, ec);
    if (ec) return Response::detail(404, "Not Found");
    const auto [mismatch, _] =
        std::mismatch(canonical_root.begin(), canonical_root.end(), target.begin(), target.end());
    if (mismatch != canonical_root.end() || !fs::is_regular_file(target, ec))
        return Response::detail(404, "Not Found");

    const auto size = fs::file_size(target, ec);
    const auto mtime = fs::last_write_time(target, ec);
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::file_clock::to_sys(mtime).time_since_epoch())
                          .count();
    const std::string etag = "\"" + std::to_string(secs) + "-" + std::to_string(size) + "\"";

    Response r;
    r.set_header("ETag", etag);
    r.set_header("Cache-Control",
                 request.query_param("v") ? "public, max-age=31536000, immutable" : "no-cache");
    r.set_header("X-Content-Type-Options", "nosniff");
    if (auto inm = request.header("If-None-Match"); inm && *inm == etag) {
        r.status = 304;
        return r;
    }
    auto body = read_file(target);
    if (!body) return Response::detail(404, "Not Found");
    r.body = std::move(*body);
    r.set_header("Content-Type", content_type_for(target));
    return r;
}

} // namespace backend::web
