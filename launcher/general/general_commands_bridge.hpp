#pragma once
// What the general commands read of other areas: the website base, the live manifest location and the
// application configuration's identity and updater plugin settings.

#include <string>

#include <nlohmann/json.hpp>

namespace velmar::general_bridge {

std::string website_base();
std::string live_manifest_url();

struct AppIdentity {
    std::string product_name;
    std::string version;
    nlohmann::json plugins;  // the configuration's plugin settings: {"updater": {"endpoints": [...], "pubkey": "..."}}
};
AppIdentity app_identity();

}  // namespace velmar::general_bridge
