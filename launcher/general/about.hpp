#pragma once
// The about data: identity, version, build target, update-key fingerprint and website links.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmar {

// The desktop layer this launcher is built with.
inline constexpr std::string_view kFrameworkVersion = "qt-6.4";
inline constexpr std::string_view kAboutOs = "linux";
inline constexpr std::string_view kAboutArch = "x86_64";
inline constexpr std::string_view kSupportLink = "mailto:support@velmar.gg";

struct AboutLinks {
    std::string website;
    std::string discord;
    std::string support;
    std::string privacy;
};

struct AboutInfo {
    std::string name;
    std::string launcher_version;
    std::string framework_version;
    std::string os;
    std::string arch;
    std::string pubkey_fingerprint;
    AboutLinks links;
};
nlohmann::ordered_json about_info_to_json(const AboutInfo& info);

// First 16 hex digits of the SHA-256 of plugins.updater.pubkey as configured, or "" when there is no
// usable key text.
std::string pubkey_fingerprint(const nlohmann::json& plugins);

// Links from a website base: `website` unchanged, the others on the base without trailing "/".
AboutLinks about_links(std::string_view website, std::string_view base_for_discord, std::string_view base_for_privacy);

AboutInfo about_info(std::string_view product_name, std::string_view version, const nlohmann::json& plugins);
// From the configuration and the current website base.
AboutInfo about_info();

}  // namespace velmar
