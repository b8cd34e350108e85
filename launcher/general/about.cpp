/*
 * Gathers the launcher's name, versions, platform, key fingerprint and links into one value and
 * turns it into JSON. The overload taking an App only fetches the identity and passes it on; the
 * other fills the fields from its arguments, constants and the website base. The fingerprint and
 * link helpers depend on their arguments alone.
 */
#include "launcher/general/about.hpp"

#include <sodium.h>

#include "common/text.hpp"
#include "launcher/general/general_commands_bridge.hpp"

namespace velmar {

nlohmann::ordered_json about_info_to_json(const AboutInfo& info) {
    nlohmann::ordered_json links = nlohmann::ordered_json::object();
    links["website"] = info.links.website;
    links["discord"] = info.links.discord;
    links["support"] = info.links.support;
    links["privacy"] = info.links.privacy;
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["name"] = info.name;
    o["launcher_version"] = info.launcher_version;
    o["framework_version"] = info.framework_version;
    o["os"] = info.os;
    o["arch"] = info.arch;
    o["pubkey_fingerprint"] = info.pubkey_fingerprint;
    // Built first but inserted last, since ordered_json writes keys in insertion order.
    o["links"] = std::move(links);
    return o;
}

// Any missing or mistyped level of the settings gives an empty string instead of an exception, so
// the rest of the information can still be shown.
std::string pubkey_fingerprint(const nlohmann::json& plugins) {
    if (!plugins.is_object()) return "";
    auto up = plugins.find("updater");
    if (up == plugins.end() || !up->is_object()) return "";
    auto key = up->find("pubkey");
    if (key == up->end() || !key->is_string()) return "";
    const std::string& text = key->get_ref<const std::string&>();
    if (text.empty()) return "";
    if (sodium_init() < 0) return "";
    unsigned char digest[crypto_hash_sha256_BYTES];
    // The hash covers the key's text exactly as configured, not decoded key bytes; the same key
    // written differently has another fingerprint.
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    // The first 8 of the digest's 32 bytes become 16 hex digits.
    return to_hex(std::span<const std::uint8_t>(digest, 8));
}

AboutLinks about_links(std::string_view website, std::string_view base_for_discord, std::string_view base_for_privacy) {
    AboutLinks l;
    l.website = std::string(website);
    // Trailing slashes are dropped before the path is joined, so a base ending in "/" does not
    // yield "//discord". The website link keeps its text unchanged.
    l.discord = std::string(without_trailing_slashes(base_for_discord)) + "/discord";
    l.support = std::string(kSupportLink);
    l.privacy = std::string(without_trailing_slashes(base_for_privacy)) + "/privacy";
    return l;
}

AboutInfo about_info(std::string_view product_name, std::string_view version, const nlohmann::json& plugins) {
    AboutInfo info;
    info.name = std::string(product_name);
    info.launcher_version = std::string(version);
    info.framework_version = std::string(kFrameworkVersion);
    info.os = std::string(kAboutOs);
    info.arch = std::string(kAboutArch);
    info.pubkey_fingerprint = pubkey_fingerprint(plugins);
    // Each link asks for the base itself, so an override reaches all of them.
    const std::string website = general_bridge::website_base();
    const std::string discord = general_bridge::website_base();
    const std::string privacy = general_bridge::website_base();
    info.links = about_links(website, discord, privacy);
    return info;
}

AboutInfo about_info(const App& app) {
    const auto id = general_bridge::app_identity(app);
    return about_info(id.product_name, id.version, id.plugins);
}

}  // namespace velmar
