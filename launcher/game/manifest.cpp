#include "launcher/game/manifest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "launcher/game/assemble.hpp"
#include "launcher/game/paths.hpp"

namespace velmar::game {

namespace {

Error os_error(int err) { return Error(std::strerror(err)); }

std::atomic<std::uint64_t> g_manifest_tmp_counter{0};

Result<std::string> read_whole_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return os_error(errno);
    std::string out;
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return os_error(err);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace

Result<std::optional<Manifest>> read_installed_manifest(const std::filesystem::path& root) {
    auto path = installed_manifest_path(root);
    std::error_code ec;
    (void)std::filesystem::status(path, ec);
    if (ec) return std::optional<Manifest>{};
    auto bytes = read_whole_file(path);
    if (!bytes.ok()) return std::move(bytes).error().context("reading " + path.string());
    auto parsed = parse_manifest_json(*bytes);
    if (!parsed.ok()) return std::move(parsed).error().context("installed manifest JSON parse failed");
    return std::optional<Manifest>(std::move(parsed).value());
}

Status write_installed_manifest(const std::filesystem::path& root, const Manifest& manifest) {
    std::string bytes = VELMAR_TRY(serialize_manifest(manifest));
    auto target = installed_manifest_path(root);
    auto tmp = root / fmt::format(".{}.{}.{}.velmar-tmp", kInstalledManifestName, ::getpid(),
                                  g_manifest_tmp_counter.fetch_add(1));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return os_error(errno).context("create " + tmp.string());
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            return os_error(err).context("write " + tmp.string());
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return os_error(err).context("flushing " + tmp.string());
    }
    ::close(fd);
    auto moved = rename_into_place(tmp, target);
    if (!moved.ok()) ::unlink(tmp.c_str());
    return moved;
}

}  // namespace velmar::game
