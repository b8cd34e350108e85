// Stand-ins until the website client, the content paths and the configuration land.
#include "launcher/commands/general_commands_bridge.hpp"

#include <cstdlib>

#include "launcher/http/client.hpp"

namespace velmar::general_bridge {

std::string website_base() { return http::website_base(); }

std::string live_manifest_url() {
    if (const char* v = std::getenv("VELMAR_GAME_MANIFEST_URL")) return v;
    return "https://cdn.velmar.gg/live/manifest-latest.json";
}

const AppIdentity& app_identity() {
    static const AppIdentity id{
        "Nerith", "1.2.0",
        nlohmann::json{{"updater",
                        {{"active", true},
                         {"endpoints", {"https://velmar.gg/launcher-updates/latest.json"}},
                         {"pubkey", ""}}}}};
    return id;
}

}  // namespace velmar::general_bridge
