#pragma once
// What the play button should show for a channel: the installed release against the signed remote one,
// announced as "game://status", with an automatic update started when the settings ask for it.

#include <optional>

#include <asio/awaitable.hpp>

#include "common/error.hpp"
#include "launcher/dispatch/app.hpp"
#include "launcher/game/paths.hpp"
#include "launcher/game/status.hpp"

namespace velmar::game {

struct ComputedStatus {
    GameState state;
    std::optional<InstallProgress> progress;
    bool manifest_offline = false;
};

// Fails only when the install root cannot be resolved or the installed manifest cannot be read; an
// unreachable remote manifest is a status of its own.
asio::awaitable<Result<ComputedStatus>> compute_status(App app, Channel channel);

// compute_status as an event (a failure becomes the "error" state), emitted once and returned; then,
// for an "update" with updates.autoUpdateGame on and no install of the channel running, starts
// auto_update_install in the background.
asio::awaitable<GameStatusEvent> refresh_game_status(App app, Channel channel);

// run_install for the channel; a failure is logged and emitted as the "error" state.
asio::awaitable<void> auto_update_install(App app, Channel channel);

}  // namespace velmar::game
