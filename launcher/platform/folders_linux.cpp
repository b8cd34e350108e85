#include <cstdlib>
#include <string>

#include "launcher/platform/folders.hpp"

namespace velmar::platform {
namespace {

const char* nonempty_env(const char* name) {
    const char* v = std::getenv(name);
    return (v && *v) ? v : nullptr;
}

Result<std::filesystem::path> resolve(const char* windows_var, const char* xdg_var, const char* home_suffix) {
    if (const char* v = nonempty_env(windows_var)) return std::filesystem::path(v);
    if (const char* v = nonempty_env(xdg_var)) {
        std::filesystem::path p(v);
        if (p.is_absolute()) return p;  // relative XDG values are to be ignored
    }
    if (const char* home = nonempty_env("HOME")) return std::filesystem::path(home) / home_suffix;
    return Error(std::string(windows_var) + " env var not set and no HOME to fall back on");
}

}  // namespace

Result<std::filesystem::path> roaming_data_dir() { return resolve("APPDATA", "XDG_CONFIG_HOME", ".config"); }
Result<std::filesystem::path> local_data_dir() { return resolve("LOCALAPPDATA", "XDG_DATA_HOME", ".local/share"); }

}  // namespace velmar::platform
