#include "launcher/game/launch.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "common/text.hpp"

#include "launcher/auth/records.hpp"
#include "launcher/auth/refresh.hpp"
#include "launcher/game/install.hpp"
#include "launcher/game/manifest.hpp"
#include "launcher/game/status.hpp"
#include "launcher/game/verify.hpp"
#include "launcher/game/watcher.hpp"
#include "launcher/http/client.hpp"
#include "launcher/logging/log.hpp"
#include "launcher/platform/peer.hpp"
#include "launcher/platform/process.hpp"
#include "launcher/runtime/runtime.hpp"
#include "launcher/settings/game_client_config.hpp"
#include "launcher/settings/store.hpp"
#include "launcher/state/app_state.hpp"
#include "launcher/platform/environment.hpp"

namespace velmar::game {

namespace {

constexpr std::string_view kLog = "velmar_launcher_lib::game::launch";

void emit(const App& app, Channel channel, GameState state) {
    emit_game_status_quiet(app, GameStatusEvent{std::move(state), std::nullopt, false, channel});
}

asio::awaitable<Result<bool>> integrity_check_blocking(App& app, std::filesystem::path root) {
    auto job = [r = std::move(root)] { return integrity_check(r); };
    auto result = co_await run_blocking(app.runtime->blocking_executor(), std::move(job));
    co_return result;
}

Error refuse_second_instance(const App& app, Channel channel) {
    log::warn(kLog, "second instance refused (multi-off)",
              {{"target", "game"}, {"channel", std::string(channel_name(channel))}});
    emit(app, channel, GameState::error(std::string(kSecondInstanceText)));
    return Error(std::string(kSecondInstanceText), ErrorKind::refused);
}

}  // namespace

bool multi_instance_enabled() {
    const auto value = platform::env_value("VELMAR_MULTI_INSTANCE");
    if (!value) return false;
    return *value == "1" || ascii_iequals(*value, "true");
}

std::vector<std::string> game_client_args(std::uint16_t dovi_port, std::uint32_t instance_id) {
    return {
        fmt::format("--port={}", dovi_port),
        "--gameName=brisolde",
        "--gameRelease=main",
        fmt::format("--instanceId={}", instance_id),
        fmt::format("--hash={}", kLauncherHash),
        "--canLogin=true",
    };
}

std::optional<std::string> manifest_version(const std::optional<Manifest>& manifest) {
    if (!manifest) return std::nullopt;
    return manifest->version;
}

Status refuse_while_client_runs(const AppState& state, Channel channel, std::string_view text) {
    if (state.game_sessions && state.game_sessions->count_channel(std::string(channel_name(channel))) != 0)
        return Error(std::string(text), ErrorKind::refused);
    return {};
}

asio::awaitable<Status> play(App app, Channel channel) {
    const std::string channel_text(channel_name(channel));

    // The launcher session must still be good.
    auto token = co_await auth::fresh_access_token(app);
    if (!token.ok())
        co_return Status(Error(fmt::format("Impossible de vérifier ta session ({}). Réessaie dans un instant.",
                                           token.error().message())));
    if (!*token) co_return Status(Error(std::string(kSessionExpiredText)));

    // No start while an install, repair, verification or uninstall of the channel holds its lock. Only
    // looked at, never taken, so that PLAYs do not keep each other out; the look is made again once the
    // session is registered, since an install that takes the lock from then on refuses itself.
    const auto install_lock = app.state->channel_install_lock(channel_text);
    if (install_lock->is_locked()) co_return Status(Error(std::string(kBusyNoPlayText), ErrorKind::refused));

    // The channel's install root.
    auto root_r = install_root(channel);
    if (!root_r.ok()) co_return Status(std::move(root_r).error());
    const std::filesystem::path root = *root_r;
    const auto started = std::chrono::steady_clock::now();

    // The client's main file, repaired once through the install pipeline when it differs.
    auto intact = co_await integrity_check_blocking(app, root);
    if (!intact.ok()) co_return Status(std::move(intact).error());
    if (*intact) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        log::info(kLog, "VavurInvoker.swf integrity ok",
                  {{"target", "game"}, {"elapsed_ms", static_cast<std::uint64_t>(ms.count())}});
    } else {
        log::warn(kLog, "VavurInvoker.swf hash mismatch — auto-repairing", {{"target", "game"}});
        auto repaired = co_await run_install(app, channel);
        if (!repaired.ok())
            co_return Status(Error(fmt::format("auto-repair failed: {}", repaired.error().message())));
        auto again = co_await integrity_check_blocking(app, root);
        if (!again.ok()) co_return Status(std::move(again).error());
        if (!*again) {
            emit(app, channel, GameState::error(std::string(kStillMismatchedText)));
            co_return Status(Error(std::string(kStillMismatchedText)));
        }
        log::info(kLog, "VavurInvoker.swf repaired", {{"target", "game"}});
    }

    // A second client of the channel is refused early, before any file is written; the registration
    // below checks again atomically.
    const bool multi = multi_instance_enabled();
    if (!multi && app.state->game_sessions->count_channel(channel_text) != 0)
        co_return Status(refuse_second_instance(app, channel));

    // The language the client gets and the signed-in account it runs for.
    std::string language = "fr";
    if (app.state->settings) language = settings_snapshot(*app.state->settings).general.language;
    std::optional<WebUser> user;
    {
        std::lock_guard lock(app.state->session->mutex);
        user = auth::clone_session_user(app.state->session->value.user);
    }
    if (!user) co_return Status(Error("play() invoked without a logged-in user"));

    // The client's language file; a failure is only logged: the client falls back to its own language.
    if (auto w = write_game_client_config(root, language); !w.ok()) {
        log::warn(kLog, "pre-launch config-custom.xml refresh failed",
                  {{"target", "settings"}, {"channel", channel_text}, {"error", w.error().message()}});
    } else {
        log::info(kLog, "pre-launch config-custom.xml verified",
                  {{"target", "settings"}, {"channel", channel_text}, {"lang", language}});
    }

    // The game session, with the smallest free instance id.
    auto registered = app.state->game_sessions->register_session_gated(user->id, user->login, user->nickname, language,
                                                                        channel_text, multi);
    if (!registered) co_return Status(refuse_second_instance(app, channel));
    const std::int32_t instance_id = registered->instance_id;
    auto& registry = *app.state->game_sessions;
    if (install_lock->is_locked()) {
        registry.remove(instance_id);
        co_return Status(Error(std::string(kBusyNoPlayText), ErrorKind::refused));
    }

    // No start without the Dovi port the client connects to, or without the executable; the session
    // goes again.
    const std::uint16_t port = app.state->dovi_port->load();
    if (port == 0) {
        registry.remove(instance_id);
        co_return Status(Error("Dovi server isn't running yet"));
    }
    const std::filesystem::path exe = game_executable_path(root);
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(exe, ec))) {
        registry.remove(instance_id);
        co_return Status(Error(fmt::format("game executable not found at {}", exe.string())));
    }

    // The client, started with its arguments.
    platform::ProcessSpec spec{exe, game_client_args(port, static_cast<std::uint32_t>(instance_id)), exe.parent_path()};
    log::info(kLog, "spawning game",
              {{"target", "game"},
               {"exe", exe.string()},
               {"instance_id", static_cast<std::uint32_t>(instance_id)},
               {"dovi_port", port},
               {"login", user->login}});
    auto child = platform::spawn_process(spec);
    if (!child.ok()) {
        registry.remove(instance_id);
        co_return Status(std::move(child).error().context(fmt::format("spawn {}", exe.string())));
    }
    // Named to the peer check before the client can connect.
    const auto pid = child->id();
    if (pid) app.services.game_clients->add(*pid);

    // "running" with the installed version. The client runs already: an unreadable manifest must not
    // leave it without a watcher.
    std::string version;
    if (auto installed = read_installed_manifest(root); installed.ok()) {
        version = manifest_version(*installed).value_or("");
    } else {
        log::warn(kLog, "installed manifest unreadable after start", {{"target", "game"}, {"error", installed.error().full()}});
    }
    emit(app, channel, GameState::running(version, static_cast<std::uint32_t>(instance_id)));

    // The health ping, and the watcher that ends the session when the client exits.
    http::spawn_health_ping(*app.runtime, app.http);
    app.runtime->spawn(watch_game_process(std::move(*child), pid, app.state->game_sessions, instance_id, app, channel));
    co_return Status();
}

}  // namespace velmar::game
