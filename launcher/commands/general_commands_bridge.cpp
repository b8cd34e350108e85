// The general commands' view of the website client, the content locations and the configuration.
#include "launcher/commands/general_commands_bridge.hpp"

#include <cstdlib>

#include "launcher/http/client.hpp"

namespace velmar::general_bridge {

namespace {
// Until the content paths and the updater configuration land here: the same overrides and built-ins.
constexpr const char* kLiveManifestUrl = "https://cdn.velmar.gg/live/manifest-latest.json";
constexpr const char* kUpdaterEndpoint = "https://velmar.gg/launcher-updates/latest.json";
}  // namespace

std::string website_base() { return http::website_base(); }

std::string live_manifest_url() {
    if (const char* v = std::getenv("VELMAR_GAME_MANIFEST_URL")) return v;
    return kLiveManifestUrl;
}

AppIdentity app_identity() {
    return AppIdentity{"Nerith", VELMAR_LAUNCHER_VERSION,
                       nlohmann::json{{"updater", {{"active", true}, {"endpoints", {kUpdaterEndpoint}}, {"pubkey", ""}}}}};
}

}  // namespace velmar::general_bridge
