#include "launcher/platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace velmar::platform {

Result<std::optional<FileLock>> FileLock::try_acquire(const std::filesystem::path& path) {
    // The holder removes the file before it lets go, so a lock taken on a file that no longer has the
    // name is worth nothing: take it again on the file the name holds now.
    for (;;) {
        UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        // The page sees only the outermost text, and "Read-only file system" is what the user can act on.
        if (!fd) {
            const std::string cause = std::strerror(errno);
            return Error(cause).context("open lock file " + path.string() + ": " + cause);
        }
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            if (err == EWOULDBLOCK || err == EINTR) return std::optional<FileLock>();
            return Error(std::strerror(err)).context("lock " + path.string() + ": " + std::strerror(err));
        }
        struct stat by_fd {}, by_name {};
        if (::fstat(fd.get(), &by_fd) == 0 && ::lstat(path.c_str(), &by_name) == 0 && by_fd.st_dev == by_name.st_dev &&
            by_fd.st_ino == by_name.st_ino)
            return std::optional<FileLock>(FileLock(path, std::move(fd)));
    }
}

FileLock::FileLock(FileLock&& other) noexcept : path_(std::move(other.path_)), fd_(std::move(other.fd_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        path_ = std::move(other.path_);
        fd_ = std::move(other.fd_);
    }
    return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
    if (!fd_) return;
    ::unlink(path_.c_str());
    fd_.reset();
}

}  // namespace velmar::platform
