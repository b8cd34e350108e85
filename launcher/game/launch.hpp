#pragma once
// PLAY: the launch of a channel's game client, from the session check to the detached watcher.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/error.hpp"
#include "common/manifest.hpp"
#include "launcher/dispatch/app.hpp"
#include "launcher/game/paths.hpp"

namespace velmar {
class AppState;
}

namespace velmar::game {

// Passed as "--hash="; the client does not check it against anything.
inline constexpr std::string_view kLauncherHash = "5f0c9a3e7d21b84c6e93f1a2d07b5c8e4a19f36d";

inline constexpr std::string_view kSessionExpiredText = "Ta session a expiré. Reconnecte-toi dans le launcher.";
inline constexpr std::string_view kSecondInstanceText =
    "Une instance de jeu est déjà en cours. Active le mode multi-instance pour en lancer une autre.";
inline constexpr std::string_view kStillMismatchedText = "Game files are still mismatched after repair.";
// Refusals of operations that would change the files of a channel whose client runs.
inline constexpr std::string_view kRunningNoInstallText =
    "Le jeu est en cours d'exécution : ferme-le avant de mettre à jour ses fichiers.";
inline constexpr std::string_view kRunningNoUninstallText =
    "Le jeu est en cours d'exécution : ferme-le avant de le désinstaller.";
// The converse: no client starts on files that an install, repair or verification is replacing or reading.
inline constexpr std::string_view kBusyNoPlayText =
    "Une installation ou une vérification du jeu est en cours : attends qu'elle se termine avant de jouer.";

// VELMAR_MULTI_INSTANCE exactly "1", or "true" in any ASCII letter case; anything else is off.
bool multi_instance_enabled();

// The six arguments of the client's command line, in order.
std::vector<std::string> game_client_args(std::uint16_t dovi_port, std::uint32_t instance_id);

// The version of an installed manifest; none without one.
std::optional<std::string> manifest_version(const std::optional<Manifest>& manifest);

// Fails with `text` while a game client of the channel is registered.
Status refuse_while_client_runs(const AppState& state, Channel channel, std::string_view text);

// The whole launch; the error's outermost message is what the page is told.
asio::awaitable<Status> play(App app, Channel channel);

}  // namespace velmar::game
