#include "startup.h"

#include "support/logging.h"

#include <system_error>

using namespace support;

namespace backend {
namespace {
Logger log_("backend.main");

bool is_old_pid_name(const std::string& name) {
    const auto pos = name.rfind(".old.");
    if (pos == std::string::npos) return false;
    const std::string tail = name.substr(pos + 5);
    if (tail.empty()) return false;
    for (char c : tail)
        if (c < '0' || c > '9') return false;
    return true;
}
} // namespace

int sweep_windows_old_files(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    int removed = 0;
    for (const char* sub : {"backend", "scripts", "frontend"}) {
        std::error_code ec;
        const fs::path dir = root / sub;
        if (!fs::is_directory(dir, ec)) continue;
        for (fs::recursive_directory_iterator
                 it(dir, fs::directory_options::skip_permission_denied, ec),
             end;
             !ec && it != end; it.increment(ec)) {
            std::error_code fec;
            if (!it->is_regular_file(fec)) continue;
            if (!is_old_pid_name(it->path().filename().string())) continue;
            if (fs::remove(it->path(), fec) && !fec)
                ++removed;
            else
                log_.warning("sweep .old file failed ({}): {}", it->path().string(),
                             fec ? fec.message() : "not removed");
        }
    }
    if (removed > 0) log_.info("swept {} leftover .old.<pid> file(s) from prior update", removed);
    return removed;
}

} // namespace backend
