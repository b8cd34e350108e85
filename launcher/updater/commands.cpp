#include "launcher/updater/commands.hpp"

#include "launcher/commands/command_table.hpp"
#include "launcher/http/client.hpp"
#include "launcher/runtime/runtime.hpp"
#include "launcher/state/app_state.hpp"

namespace velmar::updater {

UpdaterContext make_updater_context(App& app) {
    UpdaterContext ctx;
    ctx.status = app.state->update_status;
    ctx.desktop = app.desktop;
    ctx.config = configured_updater();
    ctx.fetch_min_version = []() -> Result<nlohmann::json> {
        auto reply = http::get_json("/api/launcher/min-version");
        // Only logged: the website body goes redacted.
        if (!reply) return Error(reply.error().log_text());
        return std::move(reply).value();
    };
    ctx.blocking = app.runtime->blocking_executor();
    Runtime* runtime = app.runtime;
    ctx.spawn = [runtime](asio::awaitable<void> task) { runtime->spawn(std::move(task)); };
    return ctx;
}

void start_update_check_loop(App& app) { start_update_check_loop(make_updater_context(app)); }

}  // namespace velmar::updater

namespace velmar {

namespace {

CommandResult updater_status(App& app, const CommandArgs&) {
    return CommandValue(updater::serialize_update_status(updater::update_status_snapshot(*app.state->update_status)));
}

asio::awaitable<CommandResult> updater_check(App& app, CommandArgs) {
    auto ctx = updater::make_updater_context(app);
    Status r = co_await updater::check_for_update(std::move(ctx), false);
    if (!r) co_return std::move(r).error();
    co_return CommandValue(nullptr);
}

asio::awaitable<CommandResult> updater_install_now(App& app, CommandArgs) {
    auto ctx = updater::make_updater_context(app);
    Status r = co_await updater::download_and_install_update(std::move(ctx));
    if (!r) co_return std::move(r).error();
    co_return CommandValue(nullptr);
}

}  // namespace

void register_updater_commands(CommandTable& table) {
    table.add_sync("updater_status", &updater_status);
    table.add_task("updater_check", &updater_check);
    table.add_task("updater_install_now", &updater_install_now);
}

}  // namespace velmar
