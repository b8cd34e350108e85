#include "launcher/settings/atomic_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <sodium.h>

namespace velmar::fsio {

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::string os_error_text(const std::error_code& ec) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return os_error_text(ec.value());
    return ec.message();
}

Status create_dirs(const std::filesystem::path& dir) {
    if (dir.empty()) return {};
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Error(os_error_text(ec));
    // create_directories reports success when the path exists as a file.
    if (!std::filesystem::is_directory(dir, ec)) return Error(os_error_text(ENOTDIR));
    return {};
}

Status write_replace(const std::filesystem::path& temp, const std::filesystem::path& target, std::string_view data,
                     bool remove_temp_on_failure) {
    auto fail = [&](int err) -> Status {
        if (remove_temp_on_failure) ::unlink(temp.c_str());
        return Error(os_error_text(err));
    };
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return Error(os_error_text(errno));  // nothing of ours to remove
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return fail(err);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        return fail(err);
    }
    if (::close(fd) != 0) return fail(errno);
    if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
    return {};
}

std::filesystem::path unique_temp_sibling(const std::filesystem::path& target) {
    static const bool ready = sodium_init() >= 0;
    (void)ready;
    unsigned char raw[8];
    randombytes_buf(raw, sizeof raw);
    std::string hex;
    for (unsigned char b : raw) hex += fmt::format("{:02x}", b);
    auto name = target.filename().string() + "." + hex + ".tmp";
    return target.parent_path() / name;
}

}  // namespace velmar::fsio
