/*
 * Opens, lists, reads and replaces files, and reports failures as errno values, as two codes of
 * its own for links and other non-files, or as the write step that failed with its error. A
 * replacement writes a fresh temporary, flushes and closes it, and then renames it over the
 * target, so readers see the old content or the new. Temporary names carry the writer's process
 * id, which the clean-up of stale siblings uses to tell a leftover from a file still being
 * written. Functions ending in _at take names relative to an open folder; several path versions
 * call them with AT_FDCWD.
 */
#include "common/file_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <sodium.h>

#include "common/text.hpp"

namespace velmar {

// The two codes of this program's own mean nothing to strerror, so they get their text without a
// number. ENOENT becomes "No such file or directory (os error 2)".
std::string os_error_text(int err) {
    if (err == kNotRegularFile || err == kLinkAtName) return file_error_text(err);
    return fmt::format("{} (os error {})", std::strerror(err), err);
}

std::string file_error_text(int err) {
    if (err == kNotRegularFile) return "not a regular file";
    if (err == kLinkAtName) return "a link, not a regular file";
    return std::strerror(err);
}

Error file_error(int err) { return Error(file_error_text(err)); }
Error file_error(const std::error_code& ec) { return Error(ec.message()); }

int open_regular(const std::filesystem::path& path, UniqueFd& out, struct stat* info, int flags, mode_t mode) {
    return open_regular_at(AT_FDCWD, path.c_str(), out, info, flags, mode);
}

// Returns 0 with the descriptor in out, or an error with out empty; info is filled only on
// success. Whatever out held before is closed first.
int open_regular_at(int dir, const char* name, UniqueFd& out, struct stat* info, int flags, mode_t mode) {
    out.reset();
    // Without O_NONBLOCK, opening a pipe that has no writer would hang here before its type could
    // be checked. O_NOCTTY keeps a terminal at the name from becoming the controlling one.
    UniqueFd f{::openat(dir, name, flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode)};
    if (!f) {
        // Saved now, since the fstatat below may overwrite errno.
        const int err = errno;
        // A socket, or a pipe opened for writing with no reader, refuses the open itself: no file does that.
        if (err == ENXIO) return kNotRegularFile;
        // ELOOP also stands for a loop among the folders on the way: only a link at the name itself is that.
        struct stat st {};
        if (err == ELOOP && (flags & O_NOFOLLOW) && ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode))
            return kLinkAtName;
        return err;
    }
    struct stat st {};
    // Asks the open descriptor and not the name, so the file checked is the file returned even if
    // the name is replaced meanwhile.
    if (::fstat(f.get(), &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (!S_ISREG(st.st_mode)) return kNotRegularFile;
    // Non-blocking mode was needed for the open alone. Only that flag is cleared and the other
    // status flags are kept.
    const int now = ::fcntl(f.get(), F_GETFL);
    if (now < 0 || ::fcntl(f.get(), F_SETFL, now & ~O_NONBLOCK) != 0) return errno;
    if (info) *info = st;
    out = std::move(f);
    return 0;
}

std::string os_error_text(const std::error_code& ec) {
    // Only in these two categories is the value an errno number on this platform; any other
    // category has to supply its own text.
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return os_error_text(ec.value());
    return ec.message();
}

UniqueFd::~UniqueFd() { reset(); }

// Takes ownership of f after closing the descriptor held so far. f must not be that same
// descriptor, which would be closed and then kept.
void UniqueFd::reset(int f) {
    if (fd >= 0) ::close(fd);
    fd = f;
}

// Gives back the result of close, which may report a late write error that the destructor would
// drop. The field is cleared first, so the descriptor is not closed a second time even when close
// fails. Call it only while one is held.
int UniqueFd::close_now() {
    int f = fd;
    fd = -1;
    return ::close(f);
}

// Makes a new, empty file at the name, removing a regular file that stands there; links, folders
// and special files are left alone and reported.
int create_fresh_at(int dir, const char* name, UniqueFd& out, mode_t mode) {
    out.reset();
    for (int attempt = 0;; ++attempt) {
        // O_EXCL makes the file or fails: it neither follows a link nor opens what stands at the name.
        UniqueFd f{::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode)};
        if (f) {
            out = std::move(f);
            return 0;
        }
        // The first EEXIST leads on to clearing the name. A second one means that somebody made
        // the name again in between, and it is returned so that two writers cannot keep each other
        // looping.
        if (errno != EEXIST || attempt > 0) return errno;
        struct stat st {};
        if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;  // gone meanwhile
            return errno;
        }
        if (S_ISLNK(st.st_mode)) return kLinkAtName;
        if (S_ISDIR(st.st_mode)) return EISDIR;
        if (!S_ISREG(st.st_mode)) return kNotRegularFile;
        // Removed rather than truncated: a second name of the same file would keep what is written.
        if (::unlinkat(dir, name, 0) != 0 && errno != ENOENT) return errno;
    }
}

int create_fresh(const std::filesystem::path& path, UniqueFd& out, mode_t mode) {
    return create_fresh_at(AT_FDCWD, path.c_str(), out, mode);
}

// Lists without "." and ".." and in no particular order. When reading fails midway, the error is
// returned and out keeps the entries found so far.
int list_folder(int dir, std::vector<FolderEntry>& out) {
    out.clear();
    // A description of its own: the listing moves its position, not the caller's.
    const int own = ::openat(dir, ".", kFolderFlags);
    if (own < 0) return errno;
    // On success the stream owns the descriptor and closedir closes it; only after a failure must
    // it be closed by hand.
    DIR* d = ::fdopendir(own);
    if (!d) {
        const int err = errno;
        ::close(own);
        return err;
    }
    int err = 0;
    for (;;) {
        // readdir returns null both at the end and on an error, and leaves errno alone at the end,
        // so it has to be zero before each call.
        errno = 0;
        const struct dirent* e = ::readdir(d);
        if (!e) {
            err = errno;
            break;
        }
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        unsigned char type = e->d_type;
        // Some file systems do not tell the type in the listing. The entry is then looked up
        // without following a link, and skipped if that fails, for instance because it is gone.
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(own, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            // DT_FIFO stands here for all remaining types, which end up as "other" below.
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_FIFO;
        }
        const auto kind = type == DT_DIR   ? FolderEntry::Kind::folder
                          : type == DT_REG ? FolderEntry::Kind::file
                          : type == DT_LNK ? FolderEntry::Kind::link
                                           : FolderEntry::Kind::other;
        out.push_back({std::string(name), kind});
    }
    ::closedir(d);
    return err;
}

// Returns 0 once the end is reached. After a read error, out holds the part read until then.
int read_file(const std::filesystem::path& path, std::string& out, int flags) {
    out.clear();
    UniqueFd f;
    struct stat st {};
    if (int err = open_regular(path, f, &st, flags)) return err;
    // The size only saves reallocations; reading goes on to the end, so a file that grows or
    // reports size 0 is still read whole.
    if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// A write may take fewer bytes than asked: if 4 of 10 are taken, p moves on by 4 and the loop
// writes the other 6. A call interrupted by a signal is repeated.
int write_all_parts(int fd, ByteParts parts) {
    for (auto part : parts) {
        const std::uint8_t* p = part.data();
        std::size_t left = part.size();
        while (left > 0) {
            ssize_t n = ::write(fd, p, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    return 0;
}

FileWriteOutcome write_synced(const std::filesystem::path& temp, ByteParts parts, TempOnFailure on_failure) {
    return write_synced_at(AT_FDCWD, temp.c_str(), parts, on_failure);
}

namespace {

// Shared end of the failed steps after creation. err arrives by value, so closing and unlinking
// here cannot change the error reported. The descriptor is already gone when close itself was the
// step that failed.
FileWriteOutcome abandon_temp(UniqueFd& f, int dir, const char* temp, TempOnFailure on_failure, FileWriteStep step,
                              int err) {
    if (f.fd >= 0) f.close_now();
    if (on_failure == TempOnFailure::remove) ::unlinkat(dir, temp, 0);
    return FileWriteError{step, err};
}

// Flushed before any rename publishes it, so a crash never leaves a short file under the final name.
FileWriteOutcome sync_and_close(UniqueFd& f, int dir, const char* temp, TempOnFailure on_failure) {
    if (::fsync(f.fd) != 0) return abandon_temp(f, dir, temp, on_failure, FileWriteStep::flush, errno);
    if (f.close_now() != 0) return abandon_temp(f, dir, temp, on_failure, FileWriteStep::close, errno);
    return std::nullopt;
}

FileWriteOutcome rename_temp_at(int dir, const char* temp, const char* target, TempOnFailure on_failure) {
    // Both names are taken relative to the same folder. The rename replaces an existing target in
    // one step.
    if (::renameat(dir, temp, dir, target) != 0) {
        int err = errno;
        if (on_failure == TempOnFailure::remove) ::unlinkat(dir, temp, 0);
        return FileWriteError{FileWriteStep::rename, err};
    }
    return std::nullopt;
}

FileWriteOutcome rename_temp(const std::filesystem::path& temp, const std::filesystem::path& target,
                             TempOnFailure on_failure) {
    return rename_temp_at(AT_FDCWD, temp.c_str(), target.c_str(), on_failure);
}

}  // namespace

FileWriteOutcome write_synced_at(int dir, const char* temp, ByteParts parts, TempOnFailure on_failure) {
    UniqueFd f;
    // A failed creation does not go through abandon_temp: what stands at the name was not made by
    // this call and must not be removed.
    if (int err = create_fresh_at(dir, temp, f)) return FileWriteError{FileWriteStep::create, err};
    if (int err = write_all_parts(f.fd, parts)) return abandon_temp(f, dir, temp, on_failure, FileWriteStep::write, err);
    return sync_and_close(f, dir, temp, on_failure);
}

// temp and target must be on one file system, or the rename fails with EXDEV. The target is
// untouched until that rename.
FileWriteOutcome replace_file(const std::filesystem::path& temp, const std::filesystem::path& target, ByteParts parts,
                              TempOnFailure on_failure) {
    if (auto failed = write_synced(temp, parts, on_failure)) return failed;
    return rename_temp(temp, target, on_failure);
}

FileWriteOutcome replace_file_at(int dir, const char* temp, const char* target, std::string_view data,
                                 TempOnFailure on_failure) {
    const std::span<const std::uint8_t> parts[] = {byte_span(data)};
    if (auto failed = write_synced_at(dir, temp, parts, on_failure)) return failed;
    return rename_temp_at(dir, temp, target, on_failure);
}

// For a temporary which the caller has opened and written itself. The file is closed afterwards
// whether this succeeds or fails.
FileWriteOutcome commit_temp(UniqueFd& file, const std::filesystem::path& temp, const std::filesystem::path& target,
                             TempOnFailure on_failure) {
    if (auto failed = sync_and_close(file, AT_FDCWD, temp.c_str(), on_failure)) return failed;
    return rename_temp(temp, target, on_failure);
}

FileWriteOutcome replace_file(const std::filesystem::path& temp, const std::filesystem::path& target,
                              std::string_view data, TempOnFailure on_failure) {
    const std::span<const std::uint8_t> parts[] = {byte_span(data)};
    return replace_file(temp, target, parts, on_failure);
}

std::filesystem::path unique_temp_sibling(const std::filesystem::path& target) {
    // Runs once per process; sodium_init returns 1 when the library was set up before, which
    // counts as ready.
    static const bool ready = sodium_init() >= 0;
    (void)ready;
    unsigned char raw[8];
    randombytes_buf(raw, sizeof raw);
    // For target "a/b.txt" and process 412 this gives "b.txt.412.", 16 hex digits and ".tmp". It
    // is placed in the target's own folder so that the rename stays on one file system.
    // is_stale_sibling reads this form back, so the two must change together.
    auto name = fmt::format("{}.{}.{}.tmp", target.filename().string(), ::getpid(), to_hex(raw));
    return target.parent_path() / name;
}

namespace {


// Whether `name` is a temporary sibling of `base` that no running writer can still use.
bool is_stale_sibling(std::string_view name, std::string_view base) {
    if (!name.starts_with(base) || name.size() <= base.size() || name[base.size()] != '.' || !name.ends_with(".tmp"))
        return false;
    // Cuts out what stands between the base with its dot and ".tmp", such as "412." and 16 hex
    // digits. For base "b" and name "b.tmp" the length wraps round to the largest value, so middle
    // is "tmp" and fails the checks below.
    std::string_view middle = name.substr(base.size() + 1, name.size() - base.size() - 1 - 4);
    const auto dot = middle.find('.');
    // A name without a process id has no owner to ask about, so its form alone makes it stale.
    if (dot == std::string_view::npos) return middle.size() == 16 && all_lower_hex(middle);
    const std::string_view pid = middle.substr(0, dot), hex = middle.substr(dot + 1);
    return hex.size() == 16 && all_lower_hex(hex) && writer_has_ended(pid);
}

}  // namespace

bool writer_has_ended(std::string_view pid) {
    // Nine digits, at most 999999999, fit a pid_t. Anything longer or not a number counts as still
    // in use, so the file is kept.
    if (pid.size() > 9 || !all_ascii_digits(pid)) return false;
    const long owner = std::strtol(std::string(pid).c_str(), nullptr, 10);
    // Signal 0 delivers nothing and only checks that the process exists. Only ESRCH proves that it
    // has ended; EPERM means it runs under another user. Zero is ruled out first, because kill
    // would take it for the caller's own process group.
    return owner > 0 && owner != ::getpid() && ::kill(static_cast<pid_t>(owner), 0) != 0 && errno == ESRCH;
}

std::size_t remove_files_at(int dir, const std::function<bool(std::string_view, const struct stat&)>& wanted) {
    std::vector<FolderEntry> entries;
    // After a failed listing nothing is removed, even if some entries were read.
    if (list_folder(dir, entries) != 0) return 0;
    std::size_t removed = 0;
    for (const auto& e : entries) {
        if (e.kind != FolderEntry::Kind::file) continue;
        struct stat st {};
        // Looked up again because the entry may have changed since the listing, and because wanted
        // judges by these details. It is therefore called for regular files only.
        if (::fstatat(dir, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (wanted(e.name, st) && ::unlinkat(dir, e.name.c_str(), 0) == 0) ++removed;
    }
    return removed;
}

std::size_t remove_stale_temp_siblings(const std::filesystem::path& target) {
    // A bare file name has no parent path, and an empty path could not be opened, so "." takes its
    // place.
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    UniqueFd dir(::open(folder.c_str(), kFolderFlags));
    if (!dir) return 0;
    return remove_stale_temp_siblings_at(dir.get(), target.filename().string());
}

std::size_t remove_stale_temp_siblings_at(int dir, std::string_view name) {
    return remove_files_at(dir, [name](std::string_view entry, const struct stat&) { return is_stale_sibling(entry, name); });
}

Status create_dirs(const std::filesystem::path& dir) {
    // The parent path of a bare file name is empty and means the current folder, so there is
    // nothing to make.
    if (dir.empty()) return {};
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Error(os_error_text(ec));
    // create_directories reports success when the path exists as a file.
    if (!std::filesystem::is_directory(dir, ec)) return Error(os_error_text(ENOTDIR));
    return {};
}

std::string write_failure_text(const FileWriteError& failure, const std::filesystem::path& temp) {
    // These have no system text of their own, and a bare "a link, not a regular file" would not say where.
    if (failure.err == kLinkAtName || failure.err == kNotRegularFile)
        return fmt::format("{} is {}", temp.string(), file_error_text(failure.err));
    return os_error_text(failure.err);
}

Status write_replace(const std::filesystem::path& temp, const std::filesystem::path& target, std::string_view data,
                     bool remove_temp_on_failure) {
    // The caller gets a text only; which step failed is not passed on.
    auto failed = replace_file(temp, target, data, remove_temp_on_failure ? TempOnFailure::remove : TempOnFailure::keep);
    if (failed) return Error(write_failure_text(*failed, temp));
    return {};
}

}  // namespace velmar
