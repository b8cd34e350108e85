#include <cstdlib>
#include <string>

#include "launcher/http/client.hpp"
#include "launcher/platform/environment.hpp"

namespace velmar::http {
namespace {

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t n;
        if (c < 0x80) n = 0;
        else if ((c >> 5) == 0x6) n = 1;
        else if ((c >> 4) == 0xE) n = 2;
        else if ((c >> 3) == 0x1E) n = 3;
        else return false;
        if (i + n >= s.size() && n > 0) return false;
        for (std::size_t k = 1; k <= n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
        i += n + 1;
    }
    return true;
}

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
    if (auto v = platform::env_value("VELMAR_WEBSITE_BASE"); v && valid_utf8(*v)) return *v;
    return std::string(kDefaultWebsiteOrigin);
}

std::string join_url(std::string_view base, std::string_view path) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::string out;
    out.reserve(base.size() + 1 + path.size());
    out.append(base).push_back('/');
    out.append(path);
    return out;
}

const std::string& user_agent() {
    static const std::string ua = std::string("NerithLauncher/1.2.0 (") + kOs + " " + kArch + ")";
    return ua;
}

}  // namespace velmar::http
