#include "support/files.h"

#include "support/crypto.h"

#include <fcntl.h>
#include <sys/file.h>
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

// Characters of the temporary file's random suffix.
constexpr char SUFFIX_ALPHABET[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr size_t SUFFIX_LENGTH = 10;
constexpr int CREATE_ATTEMPTS = 16;

std::string random_suffix() {
    const std::string bytes = random_bytes(SUFFIX_LENGTH);
    std::string out;
    for (unsigned char b : bytes)
        out += SUFFIX_ALPHABET[b % (sizeof SUFFIX_ALPHABET - 1)];
    return out;
}

// A new file beside the target that nobody else can have prepared: a name no one can guess,
// created exclusively, never through a symbolic link, readable by the owner only from the
// first byte on.
int create_temporary(const fs::path& target, fs::path& tmp) {
    for (int attempt = 0; attempt < CREATE_ATTEMPTS; ++attempt) {
        tmp = target.string() + ".tmp." + random_suffix();
        const int fd =
            ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) return fd;
        if (errno != EEXIST) throw_errno("cannot create " + tmp.string());
    }
    throw_errno("cannot create a temporary file beside " + target.string());
}

// Closes the temporary file and removes it; keeps the errno of the failure being reported.
[[noreturn]] void abandon(int fd, const fs::path& tmp, const std::string& what) {
    const int saved = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    errno = saved;
    throw_errno(what);
}

} // namespace

namespace {

// The temporary file beside `target` with its content and exact mode, synced and closed.
fs::path write_temporary(const fs::path& target, const std::string& content, fs::perms mode) {
    fs::path tmp;
    const int fd = create_temporary(target, tmp);
    const char* p = content.data();
    size_t left = content.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            abandon(fd, tmp, "cannot write " + tmp.string());
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // The final mode, exactly (the creation mode went through the umask). A file that cannot
    // get it must not replace the target: a secret could end up more widely readable.
    if (::fchmod(fd, static_cast<mode_t>(mode) & 07777) != 0)
        abandon(fd, tmp, "cannot set permissions of " + tmp.string());
    if (::fsync(fd) != 0) abandon(fd, tmp, "cannot sync " + tmp.string());
    if (::close(fd) != 0) abandon(-1, tmp, "cannot close " + tmp.string());
    return tmp;
}

// Makes a rename or link into the target's directory durable.
void sync_parent(const fs::path& target) {
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

} // namespace

void atomic_write_file(const fs::path& target, const std::string& content, fs::perms mode) {
    const fs::path tmp = write_temporary(target, content, mode);
    if (::rename(tmp.c_str(), target.c_str()) != 0)
        abandon(-1, tmp, "cannot replace " + target.string());
    sync_parent(target);
}

bool atomic_create_file(const fs::path& target, const std::string& content, fs::perms mode) {
    const fs::path tmp = write_temporary(target, content, mode);
    // A hard link never replaces what is there, unlike a rename.
    if (::link(tmp.c_str(), target.c_str()) != 0) {
        if (errno != EEXIST) abandon(-1, tmp, "cannot create " + target.string());
        ::unlink(tmp.c_str());
        return false;
    }
    ::unlink(tmp.c_str());
    sync_parent(target);
    return true;
}

namespace {

// Sets exactly `mode` on the directory or file at `path`, never through a symbolic link.
void set_mode_no_follow(const fs::path& path, mode_t mode, int open_flags) {
    const int fd = ::open(path.c_str(), open_flags | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw_errno("cannot open " + path.string());
    if (::fchmod(fd, mode) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        throw_errno("cannot set permissions of " + path.string());
    }
    ::close(fd);
}

// Removes the group and other bits of one entry; true when it changed something.
bool remove_group_and_other_bits(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false; // a symbolic link, a socket, or nothing we may read
    struct stat st {};
    bool changed = false;
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() &&
        (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) && (st.st_mode & 077) != 0)
        changed = ::fchmod(fd, st.st_mode & 07700) == 0;
    ::close(fd);
    return changed;
}

} // namespace

void create_private_directories(const fs::path& dir) {
    fs::path prefix;
    for (const fs::path& part : dir.lexically_normal()) {
        prefix /= part;
        if (part.empty() || part == ".") continue;
        std::error_code ec;
        if (fs::is_directory(prefix, ec)) continue;
        if (::mkdir(prefix.c_str(), 0700) != 0) {
            if (errno == EEXIST && fs::is_directory(prefix, ec)) continue; // made meanwhile
            throw_errno("cannot create directory " + prefix.string());
        }
        set_mode_no_follow(prefix, 0700, O_RDONLY | O_DIRECTORY);
    }
}

bool create_private_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return false;
        throw_errno("cannot create " + path.string());
    }
    const bool exact = ::fchmod(fd, 0600) == 0;
    const int saved = errno;
    ::close(fd);
    if (!exact) {
        ::unlink(path.c_str());
        errno = saved;
        throw_errno("cannot set permissions of " + path.string());
    }
    return true;
}

int remove_group_and_other_access(const fs::path& path, bool recursive) {
    int changed = remove_group_and_other_bits(path) ? 1 : 0;
    std::error_code ec;
    if (!recursive || !fs::is_directory(fs::symlink_status(path, ec))) return changed;
    // The iterator does not descend into symbolic links to directories.
    for (fs::recursive_directory_iterator
             it(path, fs::directory_options::skip_permission_denied, ec),
         end;
         !ec && it != end; it.increment(ec))
        if (remove_group_and_other_bits(it->path())) ++changed;
    return changed;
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

std::optional<FileLock> FileLock::try_acquire(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw_errno("cannot open lock file " + path.string());
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return std::nullopt;
        errno = err;
        throw_errno("cannot lock " + path.string());
    }
    return FileLock(fd);
}

bool FileLock::held(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    const bool taken = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return taken;
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) {
    other.fd_ = -1;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_); // closing the last descriptor releases the lock
}

} // namespace support
