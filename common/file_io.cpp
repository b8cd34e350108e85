#include "common/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <sodium.h>

namespace velmar {

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::string os_error_text(const std::error_code& ec) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return os_error_text(ec.value());
    return ec.message();
}

UniqueFd::~UniqueFd() { reset(); }

void UniqueFd::reset(int f) {
    if (fd >= 0) ::close(fd);
    fd = f;
}

int UniqueFd::close_now() {
    int f = fd;
    fd = -1;
    return ::close(f);
}

int read_file(const std::filesystem::path& path, std::string& out) {
    out.clear();
    UniqueFd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return errno;
    struct stat st {};
    if (::fstat(f.fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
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
    UniqueFd f{::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
    if (f.fd < 0) return FileWriteError{FileWriteStep::create, errno};
    auto fail = [&](FileWriteStep step, int err) -> FileWriteOutcome {
        if (f.fd >= 0) f.close_now();
        if (on_failure == TempOnFailure::remove) ::unlink(temp.c_str());
        return FileWriteError{step, err};
    };
    if (int err = write_all_parts(f.fd, parts)) return fail(FileWriteStep::write, err);
    // Flushed before any rename publishes it, so a crash never leaves a short file under the final name.
    if (::fsync(f.fd) != 0) return fail(FileWriteStep::flush, errno);
    if (f.close_now() != 0) return fail(FileWriteStep::close, errno);
    return std::nullopt;
}

FileWriteOutcome replace_file(const std::filesystem::path& temp, const std::filesystem::path& target, ByteParts parts,
                              TempOnFailure on_failure) {
    if (auto failed = write_synced(temp, parts, on_failure)) return failed;
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        int err = errno;
        if (on_failure == TempOnFailure::remove) ::unlink(temp.c_str());
        return FileWriteError{FileWriteStep::rename, err};
    }
    return std::nullopt;
}

FileWriteOutcome replace_file(const std::filesystem::path& temp, const std::filesystem::path& target,
                              std::string_view data, TempOnFailure on_failure) {
    const std::span<const std::uint8_t> parts[] = {byte_span(data)};
    return replace_file(temp, target, parts, on_failure);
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
    auto failed = replace_file(temp, target, data, remove_temp_on_failure ? TempOnFailure::remove : TempOnFailure::keep);
    if (failed) return Error(os_error_text(failed->err));
    return {};
}

}  // namespace velmar
