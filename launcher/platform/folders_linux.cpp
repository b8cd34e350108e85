#include <cstdlib>
#include <string>

#include "launcher/platform/folders.hpp"
#include "launcher/platform/environment.hpp"

namespace velmar::platform {
namespace {

std::optional<std::string> nonempty_env(const char* name) {
    auto v = env_value(name);
    if (v && v->empty()) v.reset();
    return v;
}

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

}  // namespace velmar::platform
