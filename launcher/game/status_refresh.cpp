/*
 * Works out a channel's status from the installed manifest and the remote one, emits it, and may
 * start an update in the background. compute_status does the comparison and touches neither the
 * page nor the install lock; refresh_game_status wraps its result in an event, emits that, and
 * only then decides about an automatic install. The install runs as a separate task that reports
 * its own failure. App and Channel are passed by value, so each coroutine keeps its own copies
 * across suspensions.
 */
#include "launcher/game/status_refresh.hpp"

#include <exception>

#include "launcher/game/cdn_token.hpp"
#include "launcher/game/download_manifest.hpp"
#include "launcher/game/install.hpp"
#include "launcher/game/manifest.hpp"
#include "launcher/game/plan.hpp"
#include "launcher/logging/log.hpp"
#include "launcher/runtime/runtime.hpp"
#include "launcher/settings/store.hpp"
#include "launcher/state/app_state.hpp"

namespace velmar::game {

namespace {

constexpr std::string_view kLog = "velmar_launcher_lib::game::commands";

log::Fields fields(Channel channel) {
    log::Fields f = log::Fields::object();
    f["target"] = "game";
    f["channel"] = std::string(channel_name(channel));
    return f;
}

// Progress before any work: a plan of 3 objects and 5000 bytes gives 0 of 5000 bytes, 0 of 3
// chunks and a speed of 0.
InstallProgress planned(const DownloadPlan& plan) { return InstallProgress{0, plan.bytes, 0.0, 0, plan.count}; }

bool auto_update_enabled(const App& app) {
    // Without a settings store the answer is the default member value of Updates, so the default
    // is defined in one place.
    if (!app.state || !app.state->settings) return Updates{}.auto_update_game;
    return settings_snapshot(*app.state->settings).updates.auto_update_game;
}

}  // namespace

asio::awaitable<Result<ComputedStatus>> compute_status(App app, Channel channel) {
    auto root_r = install_root(channel);
    if (!root_r.ok()) co_return Result<ComputedStatus>(std::move(root_r).error());
    const auto root = *root_r;

    auto installed_r = read_installed_manifest(root);
    if (!installed_r.ok()) co_return Result<ComputedStatus>(std::move(installed_r).error());
    const std::optional<Manifest> installed = std::move(*installed_r);

    // A failed token request is not final: it is logged, and the manifest is requested with an
    // empty token.
    std::optional<CdnToken> token;
    auto token_r = co_await fetch_cdn_token(app, channel);
    if (token_r.ok()) {
        token = std::move(*token_r);
    } else {
        auto f = fields(channel);
        f["error"] = token_r.error().full();
        log::warn(kLog, "cdn token unavailable", std::move(f));
    }

    auto fetch = fetch_remote_manifest(app, token, channel);
    auto remote_r = co_await std::move(fetch);
    if (!remote_r.ok()) {
        auto f = fields(channel);
        f["error"] = remote_r.error().full();
        log::warn(kLog, "manifest fetch failed", std::move(f));
        // An installed release stays playable while the remote manifest is out of reach, so it is
        // reported as ready with the offline flag set. With nothing installed there is nothing to
        // start, and the state is an error.
        if (installed) co_return ComputedStatus{GameState::ready(installed->version), std::nullopt, true};
        co_return ComputedStatus{GameState::error("manifest-unreachable"), std::nullopt, true};
    }
    const Manifest& remote = *remote_r;

    // Versions are compared for equality only: any different remote version, even a lower one,
    // leads to an update. Equal versions return before the plan, so no installed file is examined
    // here.
    if (installed && installed->version == remote.version)
        co_return ComputedStatus{GameState::ready(installed->version), std::nullopt, false};

    // The plan stats every object of the release: off the worker.
    auto job = [root, &remote] { return plan_missing_objects(root, remote); };
    // The job holds a reference to the remote manifest, which lives in this coroutine's frame;
    // awaiting the job here keeps it alive until the plan is done. Starting the job without
    // awaiting it would leave the reference dangling.
    const DownloadPlan plan = co_await run_blocking(app.runtime->blocking_executor(), std::move(job));
    if (!installed) {
        auto f = fields(channel);
        f["version"] = remote.version;
        f["objects"] = plan.count;
        f["bytes"] = plan.bytes;
        log::info(kLog, "not installed; clean install ready", std::move(f));
        co_return ComputedStatus{GameState::not_installed(), planned(plan), false};
    }
    // The plan's byte count appears twice: as the update's delta and as the total of the progress.
    co_return ComputedStatus{GameState::update(installed->version, remote.version, plan.bytes), planned(plan), false};
}

asio::awaitable<GameStatusEvent> refresh_game_status(App app, Channel channel) {
    GameStatusEvent event;
    event.channel = channel;
    auto computed = co_await compute_status(app, channel);
    if (computed.ok()) {
        event.state = std::move(computed->state);
        event.progress = computed->progress;
        event.manifest_offline = computed->manifest_offline;
    } else {
        auto f = fields(channel);
        f["error"] = computed.error().full();
        log::warn(kLog, "compute_status failed", std::move(f));
        // The page gets the short message, while the log line above has the full text with its
        // context. An error state also fails the Update test below, so no install follows it.
        event.state = GameState::error(computed.error().message());
    }
    // Emitted before any install is spawned, so the page hears of the update ahead of whatever
    // that install reports.
    emit_game_status(app, event);

    const std::string channel_text(channel_name(channel));
    auto lock = app.state->channel_install_lock(channel_text);
    // Only looked at, never taken: a PLAY starting at this moment must not find the lock held by a probe.
    if (lock->is_locked()) {
        log::info(kLog, "install already running; not spawning an auto-update", fields(channel));
        co_return event;
    }
    if (event.state.kind == GameState::Kind::Update && auto_update_enabled(app)) {
        // A running client's files are never replaced under it; its watcher refreshes again at its exit.
        if (app.state->game_sessions->count_channel(channel_text) != 0) {
            log::info(kLog, "game running; not spawning an auto-update", fields(channel));
        } else {
            // Spawned rather than awaited: the caller gets its event at once instead of waiting
            // for the whole install.
            app.runtime->spawn(auto_update_install(app, channel));
        }
    }
    co_return event;
}

asio::awaitable<void> auto_update_install(App app, Channel channel) {
    auto result = co_await run_install(app, channel);
    if (result.ok()) co_return;
    auto f = fields(channel);
    f["error"] = result.error().full();
    log::warn(kLog, "auto-update install failed", std::move(f));
    report_install_failure(app, channel, result.error());
}

}  // namespace velmar::game
