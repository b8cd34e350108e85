#pragma once
// An exclusive advisory lock on a lock file, held by one open file of one process at a time: other
// processes (and other opens in this one) that ask for it are refused until it is released.

#include <filesystem>
#include <optional>

#include "common/error.hpp"
#include "common/file_io.hpp"

namespace velmar::platform {

class FileLock {
public:
    // The lock when nobody holds it, none when somebody does; the file is created when missing. An error
    // when the file cannot be opened or the file system takes no locks.
    static Result<std::optional<FileLock>> try_acquire(const std::filesystem::path& path);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();  // releases the lock and removes the file

    const std::filesystem::path& path() const { return path_; }
    // Removes the file while still holding it (nobody can hold a lock of that name meanwhile) and
    // releases it. A lock released this way or dropped is gone; a later holder makes a new file.
    void release();

private:
    FileLock(std::filesystem::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
    std::filesystem::path path_;
    UniqueFd fd_;
};

}  // namespace velmar::platform
