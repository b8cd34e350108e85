/*
 * Binds the self-update flow to the application. make_updater_context gathers what the flow needs
 * from the application handle, and both the periodic checker and the page's commands start from a
 * context built that way. Their contexts share one status record, which updater_status reads back
 * for the page.
 */
#include "launcher/updater/commands.hpp"

#include "launcher/dispatch/command_table.hpp"
#include "launcher/http/client.hpp"
#include "launcher/runtime/runtime.hpp"
#include "launcher/state/app_state.hpp"

namespace velmar::updater {

namespace {

// A coroutine of its own (not a capturing lambda's): it owns its engine while it runs.
asio::awaitable<Result<nlohmann::json>> query_min_version(std::shared_ptr<http::Engine> engine) {
    auto op = http::get_json(*engine, "/api/launcher/min-version");
    auto reply = co_await std::move(op);
    // Only logged: the website body goes redacted.
    if (!reply) co_return Result<nlohmann::json>(Error(reply.error().log_text()));
    co_return Result<nlohmann::json>(std::move(reply).value());
}

}  // namespace

UpdaterContext make_updater_context(App& app) {
    UpdaterContext ctx;
    ctx.status = app.state->update_status;
    ctx.desktop = app.desktop;
    ctx.config = configured_updater();
    std::shared_ptr<http::Engine> engine = app.http;
    // The lambda keeps its own share of the engine and passes another to each query, so neither
    // depends on the App reference.
    ctx.fetch_min_version = [engine] { return query_min_version(engine); };
    ctx.http = app.http;
    ctx.blocking = app.runtime->blocking_executor();
    // A plain pointer, unlike the engine: the runtime must outlive each context that can still
    // spawn.
    Runtime* runtime = app.runtime;
    ctx.spawn = [runtime](asio::awaitable<void> task) { runtime->spawn(std::move(task)); };
    return ctx;
}

void start_update_check_loop(App& app) { start_update_check_loop(make_updater_context(app)); }

}  // namespace velmar::updater

namespace velmar {

namespace {

// Answers from a snapshot of the record and starts no check.
CommandResult updater_status(App& app, const CommandArgs&) {
    return CommandValue(updater::serialize_update_status(updater::update_status_snapshot(*app.state->update_status)));
}

asio::awaitable<CommandResult> updater_check(App& app, CommandArgs) {
    auto ctx = updater::make_updater_context(app);
    Status r = co_await updater::check_for_update(std::move(ctx), false);
    if (!r) co_return std::move(r).error();
    // Success answers JSON null; what the check found is not part of the reply.
    co_return CommandValue(nullptr);
}

asio::awaitable<CommandResult> updater_install_now(App& app, CommandArgs) {
    auto ctx = updater::make_updater_context(app);
    // The context is moved into the flow, so nothing here may use it afterwards.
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
