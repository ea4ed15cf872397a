#include "support/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

namespace support {
namespace fs = std::filesystem;

namespace {
[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}
} // namespace

void atomic_write_file(const fs::path& target, const std::string& content, fs::perms mode) {
    const fs::path tmp = target.string() + ".tmp";
    const auto bits = static_cast<mode_t>(mode) & 07777;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, bits);
    if (fd < 0) throw_errno("cannot create " + tmp.string());
    // A stale temporary file keeps its old mode through O_CREAT; set ours before writing.
    if (::fchmod(fd, bits) != 0 && errno != EPERM) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        throw_errno("cannot set permissions of " + tmp.string());
    }
    const char* p = content.data();
    size_t left = content.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            int saved = errno;
            ::close(fd);
            errno = saved;
            throw_errno("cannot write " + tmp.string());
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        throw_errno("cannot sync " + tmp.string());
    }
    if (::close(fd) != 0) throw_errno("cannot close " + tmp.string());
    if (::rename(tmp.c_str(), target.c_str()) != 0)
        throw_errno("cannot replace " + target.string());
    // Make the rename itself durable.
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return std::nullopt;
    std::ostringstream ss;
    ss << f.rdbuf();
    if (f.bad()) return std::nullopt;
    return ss.str();
}

std::string read_file_or_throw(const fs::path& path) {
    std::error_code ec;
    if (fs::is_directory(path, ec))
        throw std::system_error(EISDIR, std::generic_category(), "cannot read " + path.string());
    std::ifstream f(path, std::ios::binary);
    if (!f) throw_errno("cannot read " + path.string());
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

} // namespace support
