/*
 * Turns the error numbers of the shared file calls and of rename into error values, with one
 * wording for failed opens. Replacing a file can be done whole with write_then_rename, or in two
 * halves, write_synced and then rename_over.
 */
#include "packer/fsio.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/file_io.hpp"
#include "common/text.hpp"

namespace kitpress {


velmar::Error open_error(const std::filesystem::path& path, int err) {
    if (err == velmar::kNotRegularFile) return velmar::Error(velmar::utf8_lossy(path.string()) + " is not a regular file");
    return velmar::file_error(err);
}

velmar::Result<velmar::UniqueFd> open_for_reading(const std::filesystem::path& path, struct stat* info) {
    velmar::UniqueFd fd;
    if (int err = velmar::open_regular(path, fd, info)) return open_error(path, err);
    return fd;
}

velmar::Result<std::string> read_whole_file(const std::filesystem::path& path) {
    std::string out;
    if (int err = velmar::read_file(path, out)) return open_error(path, err);
    return out;
}

velmar::Status write_synced(const std::filesystem::path& tmp, std::span<const std::span<const std::uint8_t>> parts) {
    // A failed write leaves tmp where it is, and nothing here removes it, so that is up to the
    // caller who chose the name.
    if (auto failed = velmar::write_synced(tmp, parts, velmar::TempOnFailure::keep)) return velmar::file_error(failed->err);
    return {};
}

velmar::Status rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return velmar::file_error(errno);
    return {};
}

velmar::Status write_then_rename(const std::filesystem::path& tmp, const std::filesystem::path& target,
                                 std::span<const std::span<const std::uint8_t>> parts) {
    // The temporary file is kept on failure because the unlink below removes it for all the steps
    // alike.
    auto failed = velmar::replace_file(tmp, target, parts, velmar::TempOnFailure::keep);
    if (!failed) return {};
    ::unlink(tmp.c_str());  // whichever step failed, creating it included
    // The error number was stored before the unlink, so the unlink's own errno cannot replace it.
    return velmar::file_error(failed->err);
}

std::filesystem::path temp_sibling(const std::filesystem::path& path) {
    // Staying in the target's directory keeps the later rename within one file system, which
    // rename needs. For "a/b.json" and process 42 this gives "a/b.json.42.tmp".
    auto name = path.filename().string() + "." + std::to_string(::getpid()) + ".tmp";
    return path.parent_path() / name;
}

}  // namespace kitpress
