/*
 * Waits for a game client to exit, then clears its registrations, brings the launcher window back
 * and refreshes the channel's status. The cleanup runs even when the wait fails.
 */
#include "launcher/game/watcher.hpp"

#include "launcher/game/status_refresh.hpp"
#include "launcher/logging/log.hpp"
#include "launcher/runtime/runtime.hpp"
#include "launcher/state/app_state.hpp"

namespace velmar::game {

namespace {
constexpr std::string_view kLog = "velmar_launcher_lib::game::launch";
}

asio::awaitable<void> watch_game_process(platform::ChildProcess child, std::optional<platform::ProcessId> pid,
                                         std::shared_ptr<GameSessionRegistry> registry, std::int32_t instance_id,
                                         App app, Channel channel) {
    auto exited = co_await platform::wait_for_exit(child, app.runtime->blocking_executor());
    if (exited.ok()) {
        log::Fields f = log::Fields::object();
        f["target"] = "game";
        f["pid"] = static_cast<std::uint32_t>(pid.value_or(0));
        f["code"] = *exited;
        log::info(kLog, "game exited", std::move(f));
    } else {
        log::warn(kLog, "wait on child failed", {{"target", "game"}, {"error", exited.error().message()}});
    }

    // Deregistering comes before the refresh at the end, because refresh_game_status starts no
    // automatic update while the channel still counts a running session.
    registry->remove(instance_id);
    if (pid) app.services.game_clients->remove(*pid);

    if (app.desktop) {
        // Shown and restored first, since a hidden or minimised window cannot usefully take focus.
        app.desktop->window_show();
        app.desktop->window_unminimize();
        app.desktop->window_focus();
    }

    (void)co_await refresh_game_status(app, channel);
}

}  // namespace velmar::game
