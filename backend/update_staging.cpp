// Staging a downloaded release: its archive unpacked into .updates/v<version>/, refused whole
// at the first member that is not a plain file or folder inside it.
#include "support/logging.h"
#include "updater.h"
#include "updater_internal.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>

namespace backend {
namespace fs = std::filesystem;
using namespace updater_internal;

namespace {

support::Logger log_("backend.updater");

// Frees the reader when the unique_ptr in unpack goes out of scope, so none of that function's
// early returns has to.
struct ArchiveCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};

// Why a member's name is unsafe, or nothing; `relative` gets the normalised name.
bool safe_member_name(const std::string& name, fs::path& relative) {
    // The result is true for a usable name; on false, `relative` may be untouched or half built
    // and must not be used. A leading slash is refused here because the loop below would silently
    // drop it and unpack /etc/x as etc/x.
    if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
    if (name.size() > 1 && name[1] == ':') return false; // a Windows drive
    if (name.find('\0') != std::string::npos) return false;
    relative.clear();
    size_t start = 0;
    // Both kinds of slash separate parts, and empty or "." parts drop out: "./a//b/" becomes a/b.
    // After a trailing slash `start` equals the size, which `<=` allows, and the last part is
    // empty. "./" passes with `relative` left empty.
    while (start <= name.size()) {
        const size_t end = name.find_first_of("/\\", start);
        const std::string part =
            name.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // Refused wherever it stands, even in a/../b, which would stay inside; nothing is
        // resolved.
        if (part == "..") return false;
        if (!part.empty() && part != ".") relative /= part;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return true;
}

// Serves the log line of a refused member; a type without a name here is printed as its decimal
// number.
std::string type_name(mode_t type) {
    switch (type) {
    case AE_IFCHR:
        return "character device";
    case AE_IFBLK:
        return "block device";
    case AE_IFIFO:
        return "fifo";
    case AE_IFSOCK:
        return "socket";
    default:
        return std::to_string(static_cast<unsigned>(type));
    }
}

// Refused means the archive holds a forbidden member, already logged by unpack, with `failure`
// left unset. Failed covers read and write errors and exceeded limits, with the reason in
// `failure`. In both cases the files written so far stay, and stage_update removes them.
enum class Unpack { Ok, Refused, Failed };

// Extracts every member of the archive under `root`, refusing the whole archive at the first
// member that is not a plain file or folder inside it.
Unpack unpack(const fs::path& tarball, const fs::path& root, std::string& failure) {
    std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
    // Tar is the one container format enabled, so a zip file, for example, ends as Failed.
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
        // Even a warning from libarchive ends the unpacking, since anything but ARCHIVE_OK counts
        // as a failure.
        if (rc != ARCHIVE_OK) {
            failure = archive_error_string(a.get()) ? archive_error_string(a.get()) : "bad header";
            return Unpack::Failed;
        }
        // Folders count too, and so do repeated names. Member 200000 is still accepted, the next
        // one is not.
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
        // A hard link can carry the type of a regular file, so it is recognised by its link target
        // and not by the type check below. Without links in the tree, no later member can be
        // written through one to a place outside `root`.
        if (archive_entry_hardlink(entry) || type == AE_IFLNK) {
            log_.warning("stage_update: link member '{}' \u2014 aborting", name);
            return Unpack::Refused;
        }
        if (type != AE_IFREG && type != AE_IFDIR) {
            log_.warning("stage_update: non-file/dir member '{}' (type={})", name, type_name(type));
            return Unpack::Refused;
        }
        // Stays under `root` because `relative` holds no root and no ".." part; an absolute
        // right-hand side would replace `root` altogether.
        const fs::path target = root / relative;
        std::error_code ec;
        if (type == AE_IFDIR) {
            // A folder that already exists is no error, so repeated folder entries and "./" itself
            // pass.
            fs::create_directories(target, ec);
            if (ec) {
                failure = target.string() + ": " + ec.message();
                return Unpack::Failed;
            }
            continue;
        }
        // A name such as "." is fine for a folder, but as a file it would mean `root` itself.
        if (relative.empty()) {
            log_.warning("stage_update: unsafe path '{}' \u2014 aborting", name);
            return Unpack::Refused;
        }
        // Turns away a member by its declared size before a file is created. The declaration may
        // be absent, so the loop below also counts the bytes that really arrive.
        if (archive_entry_size_is_set(entry) &&
            static_cast<std::uintmax_t>(archive_entry_size(entry)) > MAX_MEMBER_BYTES) {
            failure = name + " is larger than the limit of a member";
            return Unpack::Failed;
        }
        fs::create_directories(target.parent_path(), ec);
        // The archive's owners, times and permissions are not applied; only whether a file
        // is a program survives (the runner must be executable).
        const bool program = (archive_entry_perm(entry) & 0111) != 0;
        // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link. A file
        // repeated in the archive replaces the earlier content through O_TRUNC. From here on, each
        // early return has to close `fd` itself.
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
            // Checked before the write, so the excess never reaches the disk. `total` runs across
            // members: four files of exactly 512 MiB reach 2048 MiB and pass, and one more byte in
            // a fifth fails.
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
        // Some file systems report a failed write only at close, so its result decides too.
        if (::close(fd) != 0) {
            failure = target.string() + ": " + std::strerror(errno);
            return Unpack::Failed;
        }
    }
    return Unpack::Ok;
}

// Best effort: errors are dropped, and a folder that does not exist is not an error.
void remove_tree(const fs::path& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
}

} // namespace

// Returns the staged folder only after the whole archive is unpacked and the marker file found.
// Failures after the folder is created remove it again, because poll_and_stage takes a folder with
// the marker in it as already staged.
std::optional<fs::path> stage_update(const fs::path& tarball) {
    std::error_code ec;
    if (!fs::is_regular_file(tarball, ec)) {
        log_.warning("stage_update: tarball missing: {}", tarball.string());
        return std::nullopt;
    }
    // v1.4.0.tar.gz gives v1.4.0.tar and then v1.4.0; 1.4.0.tar.gz gets its "v" added and ends the
    // same. The label has to agree with staged_path_for, or poll_and_stage will not find the tree
    // again.
    std::string label = tarball.stem().string(); // drops ".gz"
    if (label.size() > 4 && label.ends_with(".tar")) label.resize(label.size() - 4);
    if (label.empty() || label.front() != 'v') label = "v" + label;
    const fs::path staged = updates_dir() / label;
    // Clears what an earlier attempt left, so that files of two unpackings do not mix.
    remove_tree(staged);
    fs::create_directories(staged, ec);
    if (ec) {
        log_.warning("stage_update: extraction failed: {}", ec.message());
        return std::nullopt;
    }
    std::string failure;
    const Unpack result = unpack(tarball, staged, failure);
    if (result != Unpack::Ok) {
        // A refusal was logged inside unpack with the member's name, so only a failure is logged
        // here.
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

} // namespace backend
