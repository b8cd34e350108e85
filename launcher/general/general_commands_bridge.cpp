// The general commands' view of the website client, the content locations and the configuration.
#include "launcher/general/general_commands_bridge.hpp"

#include "launcher/config/context.hpp"
#include "launcher/game/paths.hpp"
#include "launcher/http/client.hpp"
#include "launcher/updater/updater.hpp"

namespace velmar::general_bridge {

std::string website_base() { return http::website_base(); }

std::string live_manifest_url() { return game::manifest_url(game::Channel::Live); }

AppIdentity app_identity(const App& app) {
    const auto cfg = updater::updater_config(app);
    return AppIdentity{std::string(config::kProductName), VELMAR_LAUNCHER_VERSION,
                       nlohmann::json{{"updater", {{"active", true}, {"endpoints", cfg->endpoints}, {"pubkey", cfg->pubkey}}}}};
}

}  // namespace velmar::general_bridge
