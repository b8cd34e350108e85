// The page's game commands around status, verification, removal, install folder and PLAY.
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "common/file_io.hpp"
#include "launcher/game/commands.hpp"
#include "launcher/game/launch.hpp"
#include "launcher/game/manifest.hpp"
#include "launcher/game/root_lock.hpp"
#include "launcher/game/scratch.hpp"
#include "launcher/game/status.hpp"
#include "launcher/game/status_refresh.hpp"
#include "launcher/game/verify.hpp"
#include "launcher/logging/log.hpp"
#include "launcher/runtime/runtime.hpp"
#include "launcher/state/app_state.hpp"

namespace velmar {

namespace {

namespace fs = std::filesystem;
// Answers the page's requests about one channel's game, from status to removal and PLAY. Each
// handler first turns its arguments into a channel, then calls the game functions and shapes their
// outcome into a reply or an error cut down to its outermost text. Verification and uninstall take
// the channel's install lock first and the hold on the install root second, an order to keep so
// that the two cannot wait on each other. Progress reaches the page separately, as status events
// sent while a handler runs.
constexpr std::string_view kLog = "velmar_launcher_lib::game::commands";

// A missing "channel" argument is passed on as nullopt, so parse_channel alone decides what its
// absence means; an argument that cannot be read as a string fails here.
Result<game::Channel> channel_of(const CommandArgs& args) {
    auto text = args.optional_string("channel");
    if (!text.ok()) return std::move(text).error();
    return game::parse_channel(*text ? std::optional<std::string_view>(**text) : std::nullopt);
}

void emit(const App& app, game::Channel channel, game::GameState state) {
    game::emit_game_status(app, game::GameStatusEvent{std::move(state), std::nullopt, false, channel});
}

// The page is told only the outermost text; the log keeps the causes.
CommandResult fail(const Error& e) { return CommandResult(Error(e.message(), e.kind())); }

asio::awaitable<CommandResult> game_status(App& app, CommandArgs args) {
    auto channel = channel_of(args);
    if (!channel.ok()) co_return CommandResult(std::move(channel).error());
    App handle = app;
    auto event = co_await game::refresh_game_status(handle, *channel);
    co_return CommandResult(game::to_json(event));
}

// Waits for the install lock rather than refusing, then checks the files against the manifest on
// disk. Differing files are a result, not a failure: with 2 mismatches out of 120 checked, the
// page gets an error state, yet the command succeeds with both counts. PLAY is refused while the
// lock is held.
asio::awaitable<CommandResult> game_verify(App& app, CommandArgs args) {
    auto channel_r = channel_of(args);
    if (!channel_r.ok()) co_return CommandResult(std::move(channel_r).error());
    const game::Channel channel = *channel_r;
    const std::string channel_text(game::channel_name(channel));
    App handle = app;

    auto lock = handle.state->channel_install_lock(channel_text);
    auto guard = co_await lock->lock();

    auto root_r = game::install_root(channel);
    if (!root_r.ok()) co_return fail(root_r.error());
    const fs::path root = *root_r;
    // No other launcher may be writing there while the files are read; a folder that takes no lock
    // file (read-only) is read all the same.
    auto held = co_await game::hold_install_root(root, channel, game::RootMissing::skip);
    if (!held.ok())
        log::warn(kLog, "install root cannot be locked — verifying without the lock",
                  {{"target", "game"}, {"channel", channel_text}, {"error", held.error().full()}});
    auto installed = game::read_installed_manifest(root);
    if (!installed.ok()) co_return fail(installed.error());
    if (!*installed) co_return CommandResult(Error("no installed manifest", ErrorKind::not_found));
    const Manifest manifest = std::move(**installed);

    // Sent only once a manifest has been read, so the earlier refusals leave the page's state as
    // it was. From here on each outcome has to send a state that replaces "verifying".
    emit(handle, channel, game::GameState::verifying());
    // The manifest is captured by reference to spare a copy, so it must outlive the job; the root
    // is copied.
    auto job = [root, &manifest] { return game::verify_install(root, manifest, Platform::Windows); };
    auto verified = co_await run_blocking(handle.runtime->blocking_executor(), std::move(job));
    if (!verified.ok()) {
        // The page must not stay on "verifying" when a file could not be read.
        log::warn(kLog, "verify failed", {{"target", "game"}, {"channel", channel_text}, {"error", verified.error().full()}});
        emit(handle, channel, game::GameState::error(verified.error().message()));
        co_return fail(verified.error());
    }
    const auto mismatches = static_cast<std::uint32_t>(verified->mismatches.size());
    log::info(kLog, "verify complete",
              {{"target", "game"}, {"channel", channel_text}, {"checked", verified->checked}, {"mismatches", mismatches}});
    if (mismatches != 0)
        emit(handle, channel, game::GameState::error(fmt::format("{} file(s) tampered. Click Repair to redownload.", mismatches)));
    else
        emit(handle, channel, game::GameState::ready(manifest.version));

    CommandValue reply = CommandValue::object();
    reply["checked"] = verified->checked;
    reply["mismatches"] = mismatches;
    co_return CommandResult(std::move(reply));
}

// Whether a name directly in the install root is one of the launcher's own entries. A user-chosen
// folder may hold anything else, and that is never touched. The lock file goes when the hold ends.
bool launcher_owned(const std::string& name) {
    // Whole names are compared, case included: "app" is the launcher's, while "app-old" or "App"
    // stays.
    if (name == "app" || name == "_cas" || name == game::kInstalledManifestName || name == "config-custom.xml") return true;
    // Temporaries of the installed-manifest write.
    return name.starts_with(fmt::format(".{}.", game::kInstalledManifestName)) && game::is_temp_sibling_name(name);
}

// Deletes the launcher's own entries directly under the root and leaves the root itself to the
// caller. A root that does not exist counts as success, so uninstalling twice does no harm.
Status remove_launcher_entries(const fs::path& root) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(root, ec))) return {};
    std::vector<fs::path> owned;
    // Names are gathered before anything is deleted, because changing a directory during iteration
    // leaves it unspecified what the iterator still returns. A listing error ends the loop and is
    // returned below, with nothing removed yet.
    for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        if (launcher_owned(it->path().filename().string())) owned.push_back(it->path());
    if (ec) return file_error(ec);
    for (const auto& p : owned) {
        // A symbolic link is removed as a link, without touching its target. The first failure
        // stops the loop; entries already deleted stay deleted, and a new attempt takes up what is
        // left.
        fs::remove_all(p, ec);
        if (ec) return file_error(ec);
    }
    return {};
}

asio::awaitable<CommandResult> game_uninstall(App& app, CommandArgs args) {
    auto channel_r = channel_of(args);
    if (!channel_r.ok()) co_return CommandResult(std::move(channel_r).error());
    const game::Channel channel = *channel_r;
    App handle = app;
    auto root_r = game::install_root(channel);
    if (!root_r.ok()) co_return fail(root_r.error());
    const fs::path root = *root_r;

    // Never under a running install or verification (of this launcher or another), nor under a running
    // client.
    auto lock = handle.state->channel_install_lock(std::string(game::channel_name(channel)));
    auto guard = co_await lock->lock();
    // Checked with the install lock already held, which closes the race with PLAY: play registers
    // its session and then looks at the lock again, so either the session is seen here or play
    // sees the lock and withdraws.
    if (auto busy = game::refuse_while_client_runs(*handle.state, channel, game::kRunningNoUninstallText); !busy.ok())
        co_return fail(busy.error());
    auto held = co_await game::hold_install_root(root, channel, game::RootMissing::skip);
    if (!held.ok()) co_return fail(held.error());

    auto job = [root] { return remove_launcher_entries(root); };
    auto removed = co_await run_blocking(handle.runtime->blocking_executor(), std::move(job));
    if (!removed.ok()) co_return fail(removed.error());
    // The root goes only when nothing of anybody else's is left in it (the lock file goes first).
    if (*held) held->reset();
    std::error_code ec;
    // is_empty fails on a missing root, which skips the removal. fs::remove is not recursive, so a
    // file that appears after the check keeps the folder in place. An error here is ignored: the
    // game's entries are gone either way.
    if (fs::is_empty(root, ec) && !ec) fs::remove(root, ec);
    guard.release();

    emit(handle, channel, game::GameState::not_installed());
    co_return CommandResult(CommandValue(nullptr));
}

// Takes no lock and changes nothing, so it can answer during an install.
CommandResult game_install_root(App&, const CommandArgs& args) {
    auto channel = channel_of(args);
    if (!channel.ok()) return CommandResult(std::move(channel).error());
    auto root = game::install_root(*channel);
    if (!root.ok()) return fail(root.error());
    auto installed = game::read_installed_manifest(*root);
    CommandValue reply = CommandValue::object();
    reply["root"] = root->string();
    // A manifest that exists but cannot be read or parsed reports false here instead of failing
    // the command, so the page still learns the root.
    reply["installed"] = installed.ok() && installed->has_value();
    return CommandResult(std::move(reply));
}

// Success means that the client was started, not that it has exited: play leaves the process to a
// detached watcher and returns.
asio::awaitable<CommandResult> game_play(App& app, CommandArgs args) {
    auto channel = channel_of(args);
    if (!channel.ok()) co_return CommandResult(std::move(channel).error());
    App handle = app;
    auto played = co_await game::play(handle, *channel);
    if (!played.ok()) co_return fail(played.error());
    co_return CommandResult(CommandValue(nullptr));
}

}  // namespace

// The names are the ones commands are looked up by, so they must match what the page sends.
// Handlers that are coroutines go in through add_task; game_install_root awaits nothing and uses
// add_sync.
void register_lifecycle_commands(CommandTable& table) {
    table.add_task("game_status", game_status);
    table.add_task("game_verify", game_verify);
    table.add_task("game_uninstall", game_uninstall);
    table.add_sync("game_install_root", game_install_root);
    table.add_task("game_play", game_play);
}

}  // namespace velmar
