// The general commands' view of the website client, the content locations and the configuration.
#include "launcher/commands/general_commands_bridge.hpp"

#include "launcher/game/paths.hpp"
#include "launcher/http/client.hpp"

namespace velmar::general_bridge {

namespace {
// Until the updater configuration lands here: the same built-in endpoint.
constexpr const char* kUpdaterEndpoint = "https://velmar.gg/launcher-updates/latest.json";
}  // namespace

std::string website_base() { return http::website_base(); }

std::string live_manifest_url() { return game::manifest_url(game::Channel::Live); }

AppIdentity app_identity() {
    return AppIdentity{"Nerith", VELMAR_LAUNCHER_VERSION,
                       nlohmann::json{{"updater", {{"active", true}, {"endpoints", nlohmann::json::array({kUpdaterEndpoint})}, {"pubkey", ""}}}}};
}

}  // namespace velmar::general_bridge
