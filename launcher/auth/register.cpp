// The page's sign-in commands and the website read proxy in the command table.
#include "launcher/auth/register.hpp"

#include "launcher/auth/commands.hpp"

namespace velmar {

namespace {

// Starting a login does not suspend here: the call returns its result directly, and the coroutine
// only gives it the form the table expects.
asio::awaitable<CommandResult> auth_start_login_task(App& app, CommandArgs) {
    co_return auth::auth_start_login(app);
}

// The App is held by reference across the suspension, so it must outlive the running task.
// Sign-out has no value to report, and the page receives JSON null.
asio::awaitable<CommandResult> auth_logout_task(App& app, CommandArgs) {
    co_await auth::auth_logout(app);
    co_return CommandValue(nullptr);
}

asio::awaitable<CommandResult> auth_retry_task(App& app, CommandArgs) {
    co_await auth::auth_retry_silent_refresh(app);
    co_return CommandValue(nullptr);
}

asio::awaitable<CommandResult> auth_me_task(App& app, CommandArgs) {
    auto r = co_await auth::auth_me(app);
    if (!r.ok()) co_return std::move(r).error();
    co_return CommandValue(std::move(r).value());
}

// Both arguments are checked before the website call, so a bad one ends the command with its own
// error and no request. Leaving out `requireAuth` means false.
asio::awaitable<CommandResult> api_get_task(App& app, CommandArgs args) {
    auto path = args.required_string("path");
    if (!path.ok()) co_return std::move(path).error();
    auto require_auth = args.optional_bool("requireAuth");
    if (!require_auth.ok()) co_return std::move(require_auth).error();
    auto r = co_await auth::api_get(app, std::move(path).value(), require_auth.value().value_or(false));
    if (!r.ok()) co_return std::move(r).error();
    co_return CommandValue(std::move(r).value());
}

}  // namespace

void register_auth_commands(CommandTable& table) {
    // The status is answered by a plain function call and is added as a synchronous entry; the
    // others are coroutines and are added as tasks.
    table.add_sync("auth_status", [](App& app, const CommandArgs&) -> CommandResult { return auth::auth_status(app); });
    table.add_task("auth_start_login", auth_start_login_task);
    table.add_task("auth_logout", auth_logout_task);
    table.add_task("auth_retry_silent_refresh", auth_retry_task);
    table.add_task("auth_me", auth_me_task);
    table.add_task("api_get", api_get_task);
}

}  // namespace velmar
