#include "packer/fsio.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace kitpress {

std::string os_message(int errnum) { return std::strerror(errnum); }
velmar::Error os_error(int errnum) { return velmar::Error(os_message(errnum)); }

namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

velmar::Result<std::string> read_whole_file(const std::filesystem::path& path) {
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return os_error(errno);
    std::string out;
    struct stat st {};
    if (::fstat(f.fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

velmar::Status write_synced(const std::filesystem::path& tmp, std::span<const std::span<const std::uint8_t>> parts) {
    Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
    if (f.fd < 0) return os_error(errno);
    for (auto part : parts) {
        const std::uint8_t* p = part.data();
        std::size_t left = part.size();
        while (left > 0) {
            ssize_t n = ::write(f.fd, p, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                return os_error(errno);
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    // Flushed before the rename publishes it, so a crash never leaves a short file under the final name.
    if (::fsync(f.fd) != 0) return os_error(errno);
    int fd = f.fd;
    f.fd = -1;
    if (::close(fd) != 0) return os_error(errno);
    return {};
}

velmar::Status rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return os_error(errno);
    return {};
}

velmar::Status write_then_rename(const std::filesystem::path& tmp, const std::filesystem::path& target,
                                 std::span<const std::span<const std::uint8_t>> parts) {
    auto written = write_synced(tmp, parts);
    if (written.ok()) written = rename_over(tmp, target);
    if (!written.ok()) ::unlink(tmp.c_str());
    return written;
}

std::filesystem::path temp_sibling(const std::filesystem::path& path) {
    auto name = path.filename().string() + "." + std::to_string(::getpid()) + ".tmp";
    return path.parent_path() / name;
}

}  // namespace kitpress
