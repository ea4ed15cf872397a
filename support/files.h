#pragma once
// The one way the product rewrites a file: write a temporary sibling "<name>.tmp.<random>",
// fsync it, then rename it over the target, so readers see the old or the new file, never
// a partial one. The temporary file is created exclusively (never through a planted file or
// symbolic link) and readable by the owner only until it gets its final permissions.
#include <filesystem>
#include <optional>
#include <string>

namespace support {

// Throws std::system_error on failure (also when the final permissions cannot be set); the
// target is untouched unless the rename happened, and no temporary file is left behind.
void atomic_write_file(const std::filesystem::path& target, const std::string& content,
                       std::filesystem::perms mode = std::filesystem::perms(0644));

// As atomic_write_file, but only while nothing is at `target`: false, and nothing written, when
// something is (also when it appeared meanwhile; the target is never replaced).
bool atomic_create_file(const std::filesystem::path& target, const std::string& content,
                        std::filesystem::perms mode);

// The app home and what is in it are the owner's alone, whatever the umask of the process.

// Creates `dir` and its missing parents, each with mode 0700 exactly; directories that exist
// keep their mode. Throws std::system_error.
void create_private_directories(const std::filesystem::path& dir);

// Creates an empty file with mode 0600 exactly when nothing is at `path` (never through a
// symbolic link), so that what opens it next (SQLite, which gives its -wal and -shm files the
// mode of the database) finds it private. False when something was there already. Throws
// std::system_error when it cannot be created.
bool create_private_file(const std::filesystem::path& path);

// Takes the group's and others' permission bits off `path` and, with `recursive`, off
// everything below it. Symbolic links are neither followed nor changed, and what another user
// owns is left alone. Best effort: what cannot be opened or changed is skipped. Returns how
// many entries changed.
int remove_group_and_other_access(const std::filesystem::path& path, bool recursive);

// The whole file, or nothing when it does not exist or cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// The whole file; throws std::system_error when it cannot be read.
std::string read_file_or_throw(const std::filesystem::path& path);

// An exclusive advisory lock on a file (created 0600 when missing), held until destruction. The
// kernel releases it when the holder dies, even by SIGKILL, so a crashed holder never leaves
// it taken. Two holders conflict whether they are processes or threads of one process.
class FileLock {
  public:
    // Takes the lock without waiting; nothing when someone else holds it. Throws
    // std::system_error when the file cannot be opened.
    static std::optional<FileLock> try_acquire(const std::filesystem::path& path);
    // Whether someone holds the lock right now (a missing file is not held).
    static bool held(const std::filesystem::path& path);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

  private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

} // namespace support
