#pragma once
// Small file helpers over POSIX calls, reporting the operating system's message.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "common/error.hpp"
#include "common/file_io.hpp"

namespace kitpress {

// The error of velmar::open_regular: the system's message bare, as elsewhere in the packer, but a pipe,
// socket or device where a file is read is named: "{path} is not a regular file".
velmar::Error open_error(const std::filesystem::path& path, int err);

// Opens a file for reading when it is a regular file, never waiting on anything else.
velmar::Result<velmar::UniqueFd> open_for_reading(const std::filesystem::path& path, struct stat* info = nullptr);

velmar::Result<std::string> read_whole_file(const std::filesystem::path& path);

// Writes the parts back to back into tmp (created or truncated), flushes them to disk, then renames tmp
// over target; tmp is removed again when anything fails.
velmar::Status write_then_rename(const std::filesystem::path& tmp, const std::filesystem::path& target,
                                 std::span<const std::span<const std::uint8_t>> parts);

// A temporary sibling of path, unique to this process: "<name>.<pid>.tmp".
std::filesystem::path temp_sibling(const std::filesystem::path& path);

// Creates the temporary file, writes and flushes it; the caller renames it.
velmar::Status write_synced(const std::filesystem::path& tmp, std::span<const std::span<const std::uint8_t>> parts);
velmar::Status rename_over(const std::filesystem::path& from, const std::filesystem::path& to);

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace kitpress
