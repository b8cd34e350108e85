/*
 * Works out where website calls go and how the launcher names itself there: the base address from
 * the environment or the built-in one, the joining of base and path, and a User-Agent with the
 * system and processor chosen at compile time.
 */
#include <cstdlib>
#include <string>

#include "common/text.hpp"
#include "launcher/config/context.hpp"
#include "launcher/http/client.hpp"
#include "launcher/platform/environment.hpp"

namespace velmar::http {
namespace {

#if defined(_WIN32)
constexpr const char* kOs = "windows";
#elif defined(__APPLE__)
constexpr const char* kOs = "macos";
#else
constexpr const char* kOs = "linux";
#endif

#if defined(__x86_64__) || defined(_M_X64)
constexpr const char* kArch = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr const char* kArch = "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
constexpr const char* kArch = "x86";
#else
constexpr const char* kArch = "unknown";
#endif

}  // namespace

std::string website_base() {
    // A value that is not valid UTF-8 counts as unset, while an empty one is returned as it is.
    if (auto v = platform::env_value("VELMAR_WEBSITE_BASE"); v && is_valid_utf8(*v)) return *v;
    return std::string(kDefaultWebsiteOrigin);
}

std::string join_url(std::string_view base, std::string_view path) {
    base = without_trailing_slashes(base);
    // A single slash is dropped: "host/" with "/v1" gives "host/v1", and an empty path gives
    // "host/".
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::string out;
    out.reserve(base.size() + 1 + path.size());
    out.append(base).push_back('/');
    out.append(path);
    return out;
}

const std::string& user_agent() {
    // Built on the first call and kept for the whole run, so the returned reference stays valid.
    static const std::string ua =
        std::string(config::kProductName) + "Launcher/" + VELMAR_LAUNCHER_VERSION + " (" + kOs + " " + kArch + ")";
    return ua;
}

}  // namespace velmar::http
