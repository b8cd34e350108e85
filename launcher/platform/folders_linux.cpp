/*
 * Chooses per-user folders from environment variables, read through the launcher's own table, with
 * an empty value treated as unset. The roaming and local lookups only compute a path and leave the
 * disk alone. The temporary folder is created when missing, then opened and checked before its
 * path is returned.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "common/file_io.hpp"
#include "launcher/platform/folders.hpp"
#include "launcher/platform/environment.hpp"

namespace velmar::platform {
namespace {

std::optional<std::string> nonempty_env(const char* name) {
    auto v = env_value(name);
    if (v && v->empty()) v.reset();
    return v;
}

// The first variable is taken even when relative. With APPDATA unset, XDG_CONFIG_HOME=conf and
// HOME=/home/u, the relative value is passed over and the result is /home/u/.config.
Result<std::filesystem::path> resolve(const char* windows_var, const char* xdg_var, const char* home_suffix) {
    if (auto v = nonempty_env(windows_var)) return std::filesystem::path(*v);
    if (auto v = nonempty_env(xdg_var)) {
        std::filesystem::path p(*v);
        if (p.is_absolute()) return p;  // relative XDG values are to be ignored
    }
    if (auto home = nonempty_env("HOME")) return std::filesystem::path(*home) / home_suffix;
    return Error(std::string(windows_var) + " env var not set and no HOME to fall back on");
}

}  // namespace

Result<std::filesystem::path> roaming_data_dir() { return resolve("APPDATA", "XDG_CONFIG_HOME", ".config"); }
Result<std::filesystem::path> local_data_dir() { return resolve("LOCALAPPDATA", "XDG_DATA_HOME", ".local/share"); }

Result<std::filesystem::path> private_temp_dir(std::string_view why_here) {
    std::filesystem::path base = "/tmp";
    if (auto v = nonempty_env("TMPDIR"); v && std::filesystem::path(*v).is_absolute()) base = *v;
    const uid_t uid = ::geteuid();
    const std::filesystem::path dir = base / fmt::format("velmar-{}", uid);
    auto refused = [&](std::string_view why) {
        return Error(fmt::format("{}, and {} is {}: nothing is kept there", why_here, dir.string(), why));
    };
    // An existing name is no failure yet: the checks below decide whether what holds it can be
    // used.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return Error(fmt::format("create {}: {}", dir.string(), os_error_text(errno)));
    // Looked at through a descriptor of the folder itself, so what is checked is what is used.
    UniqueFd fd(::open(dir.c_str(), kFolderFlags | O_NOFOLLOW));
    if (!fd) {
        // Kept before lstat, which may overwrite errno. The link test comes first because the
        // error of the open alone need not tell a link from a plain file.
        const int err = errno;
        struct stat st {};
        if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            return refused("a link, not a folder of this user's own");
        if (err == ENOTDIR) return refused("not a folder");
        return Error(fmt::format("open {}: {}", dir.string(), os_error_text(err)));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Error(fmt::format("open {}: {}", dir.string(), os_error_text(errno)));
    // The owner is checked before the mode is changed: run as root, fchmod would succeed on
    // another user's folder too.
    if (st.st_uid != uid) return refused("another user's folder");
    // Ours, but open to others (made by hand, or by another program of this user): closed again.
    if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0)
        return Error(fmt::format("make {} private: {}", dir.string(), os_error_text(errno)));
    return dir;
}

}  // namespace velmar::platform
