// The page's game commands.
#include <optional>
#include <string>

#include "launcher/game/commands.hpp"
#include "launcher/game/install.hpp"
#include "launcher/game/status.hpp"
#include "launcher/logging/log.hpp"

namespace velmar {

namespace {

constexpr std::string_view kLog = "velmar_launcher_lib::game::commands";

// Answers only when the whole install has ended: null on success, otherwise an error, after the
// failure has been logged and reported as a status.
asio::awaitable<CommandResult> game_install(App& app, CommandArgs args) {
    auto channel_arg = args.optional_string("channel");
    if (!channel_arg.ok()) co_return CommandResult(std::move(channel_arg).error());
    // An absent argument reaches parse_channel as nullopt, so the choice of a default is left to
    // it.
    const game::Channel channel = game::parse_channel(*channel_arg ? std::optional<std::string_view>(**channel_arg)
                                                                   : std::nullopt);
    App handle = app;
    auto result = co_await game::run_install(handle, channel);
    if (result.ok()) co_return CommandResult(CommandValue(nullptr));
    log::warn(kLog, "install failed",
              {{"target", "game"}, {"channel", std::string(game::channel_name(channel))}, {"error", result.error().full()}});
    game::report_install_failure(app, channel, result.error());
    // The log line above carries the error's full() text; the caller gets only the message and the
    // kind, so that it can still tell refusals and disk space apart.
    co_return CommandResult(Error(result.error().message(), result.error().kind()));
}

}  // namespace

void register_game_commands(CommandTable& table) { table.add_task("game_install", game_install); }

}  // namespace velmar
