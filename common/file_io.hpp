#pragma once
// Whole-file reads, crash-safe replacement and folder creation over POSIX calls. The primitives give
// failures back as the step and the error number, not as text, because each caller words its messages
// in its own way; the Status forms below are for callers whose error is the bare system text.

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace velmar {

// The operating system's text for an error number, with the number: "Permission denied (os error 13)";
// kNotRegularFile gives "not a regular file".
std::string os_error_text(int err);
// The same for a system error code; any other category's own message.
std::string os_error_text(const std::error_code& ec);

// Owns a file descriptor (none while negative) and closes it when it goes out of scope.
struct UniqueFd {
    int fd = -1;
    UniqueFd() = default;
    explicit UniqueFd(int f) : fd(f) {}
    UniqueFd(UniqueFd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int get() const { return fd; }
    explicit operator bool() const { return fd >= 0; }
    // Closes what it owns, ignoring the result, and owns f instead.
    void reset(int f = -1);
    // Gives the descriptor up without closing it.
    int release() { return std::exchange(fd, -1); }
    // Closes now and reports the result; afterwards nothing is owned.
    int close_now();
};

// The opener's own failure: the path names a pipe, a socket or a device, not a file. No errno says that.
inline constexpr int kNotRegularFile = -1;
// A link stands at the name of a file that is never opened through one (ELOOP says only "too many levels").
inline constexpr int kLinkAtName = -2;

// The system's text for an errno, bare ("No such file or directory"), "not a regular file" or "a link,
// not a regular file".
std::string file_error_text(int err);
// The same as an error, for callers whose error is that text alone.
Error file_error(int err);
// A failure of std::filesystem in its own words, bare.
Error file_error(const std::error_code& ec);

// Opens a file named on disk only when it is a regular file, and never blocks on whatever else the name
// may stand for: the open is non-blocking (a pipe with no writer, a device), the descriptor is looked at,
// and only a regular file is made blocking again and kept. A folder gives EISDIR; a pipe, socket or
// device kNotRegularFile (also when the open itself refuses it with ENXIO). Links are followed unless
// `flags` hold O_NOFOLLOW, when a link at the name gives kLinkAtName. `flags` are the access flags
// (O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW for a log); O_CLOEXEC and O_NOCTTY are always added.
// Returns 0 or the error; `info` gets the metadata.
[[nodiscard]] int open_regular(const std::filesystem::path& path, UniqueFd& out, struct stat* info = nullptr,
                               int flags = O_RDONLY, mode_t mode = 0644);
// The same for a name in the folder open at `dir` (a relative name is taken from there).
[[nodiscard]] int open_regular_at(int dir, const char* name, UniqueFd& out, struct stat* info = nullptr,
                                  int flags = O_RDONLY, mode_t mode = 0644);

// How a folder is opened to work from its descriptor (openat and the like); add O_NOFOLLOW where a link
// at the name is not to be followed. Opening a pipe or a device so fails at once: it is no folder.
inline constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// One entry of a folder's listing; the kind is the entry's own (a link is a link, never what it names).
struct FolderEntry {
    enum class Kind { folder, file, link, other };
    std::string name;
    Kind kind;
};

// Lists the folder open at `dir` (the descriptor stays the caller's and keeps its position), "." and ".."
// left out, in the order the file system gives. The kinds come with the listing, or from a look at the
// entry that does not follow a link where the file system gives none (an entry gone meanwhile is left
// out). Returns 0 or the errno.
[[nodiscard]] int list_folder(int dir, std::vector<FolderEntry>& out);

// Makes a fresh regular file at the name and opens it for writing, for a file written whole and then
// renamed into place: never through a link, and never into a file that another name shares. A regular
// file standing there (what an earlier write left) is removed first; a link gives kLinkAtName, a folder
// EISDIR, a pipe, a socket or a device kNotRegularFile, and each of them is left as it is: not ours.
[[nodiscard]] int create_fresh_at(int dir, const char* name, UniqueFd& out, mode_t mode = 0644);
[[nodiscard]] int create_fresh(const std::filesystem::path& path, UniqueFd& out, mode_t mode = 0644);

// Reads the whole file into out (replacing its contents), through open_regular (`flags` as there:
// O_NOFOLLOW for a file that only this program writes). Returns 0, or the error of the failing call
// (ENOENT only when the file is absent).
[[nodiscard]] int read_file(const std::filesystem::path& path, std::string& out, int flags = O_RDONLY);

enum class FileWriteStep { create, write, flush, close, rename };

struct FileWriteError {
    FileWriteStep step;
    int err;  // errno, or kNotRegularFile
};

// Empty when the write succeeded.
using FileWriteOutcome = std::optional<FileWriteError>;

// What becomes of the temporary file when a step after its creation fails. A temp that could not be
// created is never touched: it is not ours.
enum class TempOnFailure { keep, remove };

using ByteParts = std::span<const std::span<const std::uint8_t>>;

inline std::span<const std::uint8_t> byte_span(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Writes the parts back to back at the descriptor's position, retrying short writes. Returns 0 or the errno.
[[nodiscard]] int write_all_parts(int fd, ByteParts parts);

// Makes temp a fresh file (create_fresh_at, mode 0644), writes the parts back to back, flushes them to
// disk and closes it. The caller renames it.
[[nodiscard]] FileWriteOutcome write_synced(const std::filesystem::path& temp, ByteParts parts,
                                            TempOnFailure on_failure);
// The same for a name in the folder open at `dir`.
[[nodiscard]] FileWriteOutcome write_synced_at(int dir, const char* temp, ByteParts parts, TempOnFailure on_failure);

// write_synced, then renames temp over target, so a reader sees the old file or the new one, never a
// part of it.
[[nodiscard]] FileWriteOutcome replace_file(const std::filesystem::path& temp, const std::filesystem::path& target,
                                            ByteParts parts, TempOnFailure on_failure);
[[nodiscard]] FileWriteOutcome replace_file(const std::filesystem::path& temp, const std::filesystem::path& target,
                                            std::string_view data, TempOnFailure on_failure);

// The same in the folder open at `dir`: temp and target are names there.
[[nodiscard]] FileWriteOutcome replace_file_at(int dir, const char* temp, const char* target, std::string_view data,
                                               TempOnFailure on_failure);

// How every replacement ends, whoever made the temporary and wrote it: flushes the temporary open at
// `file` to disk, closes it and renames it over target. A failed step removes the temporary when asked.
[[nodiscard]] FileWriteOutcome commit_temp(UniqueFd& file, const std::filesystem::path& temp,
                                           const std::filesystem::path& target, TempOnFailure on_failure);

// A temporary sibling name no other writer uses: "<name>.<pid>.<16 hex digits>.tmp".
std::filesystem::path unique_temp_sibling(const std::filesystem::path& target);

// Removes the temporary siblings of target that writers killed before their rename left: those of
// unique_temp_sibling whose process is gone, and the earlier "<name>.<16 hex digits>.tmp". Only regular
// files of exactly those names, never through a link; a sibling of a process that still runs may be in
// use and stays. Returns how many were removed.
std::size_t remove_stale_temp_siblings(const std::filesystem::path& target);
// The same for the file `name` in the folder open at `dir`.
std::size_t remove_stale_temp_siblings_at(int dir, std::string_view name);

// Removes the regular files of the folder open at `dir` that `wanted` picks by their name and metadata
// (looked at without following a link, so a link is never removed nor followed). Returns how many went.
std::size_t remove_files_at(int dir, const std::function<bool(std::string_view name, const struct stat&)>& wanted);

// Whether the process whose id is written in `pid` (at most 9 digits, this process's excluded) has ended:
// the temporary files named after it are leftovers that no running writer still uses.
bool writer_has_ended(std::string_view pid);

// Creates the folder with any missing parents (a path that is a file fails with ENOTDIR's text).
Status create_dirs(const std::filesystem::path& dir);

// A failed replacement in words: the system's text (os_error_text), or, where the program itself refused
// what stood at the temporary's name, that name with the reason ("{temp} is a link, not a regular file").
std::string write_failure_text(const FileWriteError& failure, const std::filesystem::path& temp);

// replace_file with the error as write_failure_text. When remove_temp_on_failure is set a failed
// attempt removes its temp.
Status write_replace(const std::filesystem::path& temp, const std::filesystem::path& target, std::string_view data,
                     bool remove_temp_on_failure = false);

}  // namespace velmar
