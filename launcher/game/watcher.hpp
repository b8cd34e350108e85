#pragma once
// Follows one started game client to its end, then undoes what its launch set up: its game session,
// its process id in the game-client peer check, the hidden main window, and the "running" status.

#include <cstdint>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "launcher/dispatch/app.hpp"
#include "launcher/game/paths.hpp"
#include "launcher/platform/process.hpp"

namespace velmar {
class GameSessionRegistry;
}

namespace velmar::game {

// Owns the child from its start. Started detached by the launch; nothing waits for it.
asio::awaitable<void> watch_game_process(platform::ChildProcess child, std::optional<platform::ProcessId> pid,
                                         std::shared_ptr<GameSessionRegistry> registry, std::int32_t instance_id,
                                         App app, Channel channel);

}  // namespace velmar::game
