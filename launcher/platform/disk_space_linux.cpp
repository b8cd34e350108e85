#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "launcher/platform/disk_space.hpp"

namespace velmar::platform {

Result<std::uint64_t> volume_free_bytes(const std::filesystem::path& folder) {
    struct statvfs st {};
    if (::statvfs(folder.c_str(), &st) != 0) {
        int e = errno;
        return Error(std::strerror(e)).context(fmt::format("query free space at {}", folder.string()));
    }
    // The blocks this process may use: those a file system keeps for the superuser are not among them.
    unsigned __int128 bytes = static_cast<unsigned __int128>(st.f_bavail) * st.f_frsize;
    if (bytes > UINT64_MAX) return UINT64_MAX;
    return static_cast<std::uint64_t>(bytes);
}

}  // namespace velmar::platform
