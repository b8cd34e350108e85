/*
 * Installs or updates one channel from its signed release manifest. run_install takes the
 * channel's lock and the root's hold, fetches the manifest, plans which objects are missing, lets
 * download_missing fetch them in parallel, then reassembles the files, records the manifest and
 * prunes the object store. The tasks of one download share a DownloadRun and its context, and each
 * reports back through a TaskSlot. The status events follow the same path, from downloading
 * through verifying to ready, while report_install_failure turns a returned error into the last
 * event.
 */
#include "launcher/game/install.hpp"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <asio/co_spawn.hpp>
#include <fmt/format.h>

#include "launcher/game/assemble.hpp"
#include "launcher/game/download_manifest.hpp"
#include "launcher/game/launch.hpp"
#include "launcher/game/manifest.hpp"
#include "launcher/game/plan.hpp"
#include "launcher/game/prune.hpp"
#include "launcher/game/root_lock.hpp"
#include "launcher/game/scratch.hpp"
#include "launcher/game/status.hpp"
#include "launcher/game/ui_cache.hpp"
#include "launcher/logging/log.hpp"
#include "launcher/runtime/runtime.hpp"
#include "launcher/settings/game_client_config.hpp"
#include "launcher/settings/store.hpp"
#include "launcher/state/app_state.hpp"

namespace velmar::game {

namespace {

constexpr std::string_view kLog = "velmar_launcher_lib::game::commands";

log::Fields fields(Channel channel, log::Fields extra = log::Fields::object(), const char* area = "game") {
    log::Fields f = log::Fields::object();
    f["target"] = area;
    f["channel"] = std::string(channel_name(channel));
    // Copied last, so an extra field named "target" or "channel" replaces the value set above.
    for (auto it = extra.begin(); it != extra.end(); ++it) f[it.key()] = it.value();
    return f;
}

void emit(const App& app, Channel channel, GameState state, std::optional<InstallProgress> progress = std::nullopt) {
    emit_game_status(app, GameStatusEvent{std::move(state), progress, false, channel});
}

// The folders up to the root that do not exist yet, deepest first. On scope exit they go again, deepest
// first, as long as each is empty: a run that installed nothing leaves no trace of its own.
struct RemoveMadeFolders {
    std::vector<std::filesystem::path> made;
    explicit RemoveMadeFolders(const std::filesystem::path& root) {
        std::error_code ec;
        // With root /a/b/c and only /a present this records /a/b/c, then /a/b. symlink_status
        // doesn't follow links, so a dangling link counts as existing and ends the walk.
        for (auto p = root; !p.empty() && !std::filesystem::exists(std::filesystem::symlink_status(p, ec)); p = p.parent_path()) {
            made.push_back(p);
            if (p == p.parent_path()) break;
        }
    }
    ~RemoveMadeFolders() {
        // rmdir refuses a folder that has content, and its parents then have content as well, so
        // the first failure ends the loop.
        for (const auto& p : made)
            if (::rmdir(p.c_str()) != 0) break;
    }
};

// One spawned task's outcome, awaited in spawn order.
struct TaskSlot {
    Result<std::pair<std::string, std::uint64_t>> result = Error("no result");
    // Starts without a permit: acquire waits until the task's completion handler releases the
    // single one, so each slot can be awaited only once.
    AsyncSemaphore done{0};
};

// "running" for the channel's client that runs (the lowest instance id), with the installed version;
// none once no client of the channel runs.
std::optional<GameStatusEvent> running_status(const App& app, Channel channel) {
    const std::string channel_text(channel_name(channel));
    if (!app.state || !app.state->game_sessions) return std::nullopt;
    std::optional<std::int32_t> instance;
    for (const auto& s : app.state->game_sessions->snapshot())
        if (s.channel == channel_text && (!instance || s.instance_id < *instance)) instance = s.instance_id;
    if (!instance) return std::nullopt;
    std::string version;
    // An unreadable root or manifest leaves the version empty; the running event is still
    // returned.
    if (auto root = install_root(channel); root.ok())
        if (auto installed = read_installed_manifest(*root); installed.ok() && *installed) version = (*installed)->version;
    return GameStatusEvent{GameState::running(std::move(version), static_cast<std::uint32_t>(*instance)), std::nullopt,
                           false, channel};
}

}  // namespace

void report_install_failure(const App& app, Channel channel, const Error& error) {
    // run_install has already sent the event for this kind, so a second one here would only repeat
    // it.
    if (error.kind() == ErrorKind::disk_space) return;
    if (error.kind() == ErrorKind::refused && error.message() == kRunningNoInstallText) {
        // When the client has ended meanwhile, its watcher sends the channel's status.
        if (auto running = running_status(app, channel)) emit_game_status(app, *running);
        return;
    }
    emit(app, channel, GameState::error(error.message()));
}

std::size_t download_concurrency(std::optional<std::size_t> processors) {
    // One processor gives 2, 6 give 6, 64 give 16, and an unknown count gives 8.
    return std::clamp<std::size_t>(processors.value_or(8), 2, 16);
}

DownloadClientOptions object_client_options() {
    // total_timeout stays 0, so a large object may take as long as it needs while it keeps above
    // the floor; only the watch ends a slow one.
    DownloadClientOptions o;
    o.connect_timeout = std::chrono::seconds(10);
    o.watch.window = std::chrono::seconds(60);
    o.watch.floor = kObjectRateFloor;
    return o;
}

// Spawns a task for each missing id at once; the shared semaphore, not the number of tasks, bounds
// how many work at a time. Returns only after the tasks have all ended, on failure too.
asio::awaitable<Status> download_missing(App app, Channel channel, const std::filesystem::path& root,
                                         const Manifest& manifest, const std::vector<std::string>& missing,
                                         std::optional<CdnToken> token, std::uint64_t rate, std::size_t concurrency,
                                         std::shared_ptr<DownloadContext> context) {
    (void)channel;
    auto run = std::make_shared<DownloadRun>();
    run->client = std::make_shared<DownloadClient>(*app.http, object_client_options());
    run->semaphore = std::make_shared<AsyncSemaphore>(concurrency);
    run->store_base = manifest.chunk_store_base;
    run->token = std::move(token);
    run->root = root;
    run->context = std::move(context);
    run->blocking = app.runtime->blocking_executor();
    const auto paced_from = std::chrono::steady_clock::now();
    run->limiter = std::make_shared<BandwidthLimiter>(rate, paced_from);
    // Without a cap the bucket stays null, and get_into then reads with its large receive buffer
    // instead of pacing. Bucket and limiter count from the same instant.
    if (rate != 0) run->bucket = std::make_shared<TokenBucket>(rate, bandwidth_burst(rate), paced_from);

    // Bundle sizes looked up once; every other object is a chunk.
    std::unordered_map<std::string, std::uint64_t> bundle_sizes;
    // emplace keeps the first entry if a hash is listed twice.
    for (const auto& b : manifest.bundles) bundle_sizes.emplace(b.hash, b.size);

    std::vector<std::shared_ptr<TaskSlot>> slots;
    slots.reserve(missing.size());
    auto exec = app.runtime->executor();
    for (const auto& id : missing) {
        // Shared by the vector and the completion handler, so it lives as long as either needs it.
        auto slot = std::make_shared<TaskSlot>();
        slots.push_back(slot);
        auto it = bundle_sizes.find(id);
        std::uint64_t limit = it == bundle_sizes.end() ? kMaxChunkBytes : it->second;
        auto task = download_object(run, id, limit);
        // An exception that leaves a task becomes an ordinary error here. The result must be
        // stored before the release, because the waiter reads it as soon as it has the permit.
        asio::co_spawn(exec, std::move(task), [slot](std::exception_ptr ep, Result<std::pair<std::string, std::uint64_t>> r) {
            if (ep) {
                std::string what = "unknown failure";
                try {
                    std::rethrow_exception(ep);
                } catch (const std::exception& e) {
                    what = e.what();
                } catch (...) {
                }
                slot->result = Error(what).context("download task panicked");
            } else {
                slot->result = std::move(r);
            }
            slot->done.release();
        });
    }

    Status outcome;
    std::size_t i = 0;
    // The reported error is that of the first failed id in list order, not in time: if slot 2
    // fails while slot 0 still runs, slots 0 and 1 are awaited first.
    for (; i < slots.size(); ++i) {
        co_await slots[i]->done.acquire();
        if (!slots[i]->result.ok()) {
            outcome = Status(slots[i]->result.error());
            break;
        }
    }
    if (!outcome.ok()) {
        // Nothing may go on writing objects or emitting progress once the failure is reported.
        run->cancelled->cancel();
        // Starts at i + 1 because the slots up to i have given up their only permit; acquiring one
        // of them again would never return. The later results are not read, so a cancellation they
        // report can't hide the first error.
        for (std::size_t k = i + 1; k < slots.size(); ++k) co_await slots[k]->done.acquire();
    }
    co_return outcome;
}

// The order of the steps matters: lock and refusal before anything is touched, cleanup before the
// plan, the installed manifest only after the files, and ready at the very end. An early return
// releases the hold and the lock through their destructors.
asio::awaitable<Status> run_install(App app, Channel channel) {
    const std::string channel_text(channel_name(channel));
    auto lock = app.state->channel_install_lock(channel_text);
    auto guard = co_await lock->lock();
    // A running client's files are never replaced under it.
    VELMAR_CO_CHECK(refuse_while_client_runs(*app.state, channel, kRunningNoInstallText));

    auto root_r = install_root(channel);
    if (!root_r.ok()) co_return Status(std::move(root_r).error());
    const std::filesystem::path root = *root_r;

    // Declared before the hold, so it goes after it: folders this run made stay only with content.
    RemoveMadeFolders made_folders(root);
    auto held = co_await hold_install_root(root, channel, RootMissing::create);
    if (!held.ok()) co_return Status(std::move(held).error());

    std::optional<Manifest> installed;
    // A manifest that can't be read counts as none installed. It is read now because the run
    // overwrites it later, and the UI comparison near the end needs the earlier one.
    if (auto r = read_installed_manifest(root); r.ok()) installed = std::move(*r);

    // The rate is fixed here for the whole run; a change of the setting during the download
    // doesn't reach it.
    const auto settings = settings_snapshot(*app.state->settings);
    const std::uint64_t rate = bandwidth_rate(settings.network.bandwidth_mbps);
    const std::size_t concurrency = download_concurrency(available_processors());

    // A failed result ends the run, while an empty token doesn't: the requests then go out without
    // one. The same token serves the manifest and the objects.
    auto token_r = co_await fetch_cdn_token(app, channel);
    if (!token_r.ok()) co_return Status(std::move(token_r).error());
    std::optional<CdnToken> token = std::move(*token_r);

    auto fetch = fetch_remote_manifest(app, token, channel);
    auto remote_r = co_await std::move(fetch);
    if (!remote_r.ok()) co_return Status(std::move(remote_r).error());
    const Manifest remote = std::move(*remote_r);

    // What killed or failed runs left behind; nothing else can be writing here now.
    auto tidy = [root, &remote] { return remove_leftovers(root, remote); };
    // Runs on the blocking pool. The lambda refers to the manifest in this coroutine's frame,
    // which stays alive across the await.
    const LeftoverReport leftovers = co_await run_blocking(app.runtime->blocking_executor(), std::move(tidy));
    if (leftovers.files != 0 || leftovers.folders != 0)
        log::info(kLog, "removed what earlier runs left",
                  fields(channel, {{"files", leftovers.files}, {"folders", leftovers.folders}, {"bytes", leftovers.bytes}}));

    // Planned after the cleanup, so the plan sees the store as the cleanup left it.
    const DownloadPlan plan = plan_missing_objects(root, remote);
    log::info(kLog, "starting install",
              fields(channel, {{"version", remote.version}, {"missing", plan.count}, {"bytes", plan.bytes}}));

    // With nothing to fetch there is no probe. A probe that fails is only logged; the run stops
    // only on a definite shortage.
    if (plan.bytes != 0) {
        auto check = check_disk_space(root, plan.bytes, app.services.free_space);
        if (!check.ok()) {
            log::warn(kLog, "disk space probe failed — continuing without gate", fields(channel, {{"error", check.error().full()}}));
        } else if (!check->sufficient) {
            log::warn(kLog, "insufficient disk space — aborting install",
                      fields(channel, {{"needed", check->needed}, {"available", check->available}}));
            // 5000 bytes needed and 1200 available give "insufficient-disk-space:5000:1200". The
            // event goes out here, and the disk_space kind keeps report_install_failure from
            // sending another.
            std::string message = fmt::format("insufficient-disk-space:{}:{}", check->needed, check->available);
            emit(app, channel, GameState::error(message));
            co_return Status(Error(message, ErrorKind::disk_space));
        } else {
            log::info(kLog, "disk space ok", fields(channel, {{"needed", check->needed}, {"available", check->available}}));
        }
    }

    auto context = std::make_shared<DownloadContext>();
    context->app = app;
    context->version = remote.version;
    context->channel = channel;
    context->progress->bytes_total = plan.bytes;
    context->progress->chunks_total = plan.count;
    InstallProgress first;
    {
        // Copied under the lock that guards the counters, so the event itself is sent without
        // holding it.
        std::lock_guard<std::mutex> g(*context->progress_mutex);
        first = *context->progress;
    }
    // Sent even when nothing is missing; the totals are then zero and verifying follows directly.
    emit(app, channel, GameState::downloading(remote.version), first);

    if (!plan.missing.empty()) {
        // Set before the tasks are spawned, as they share this context.
        context->started = std::chrono::steady_clock::now();
        auto step = co_await download_missing(app, channel, root, remote, plan.missing, token, rate, concurrency, context);
        if (!step.ok()) co_return step;
    }

    emit(app, channel, GameState::verifying());

    auto reassemble = [root, &remote] { return reassemble_files(root, remote, Platform::Windows); };
    auto assembled = co_await run_blocking(app.runtime->blocking_executor(), std::move(reassemble));
    if (!assembled.ok()) co_return assembled;

    // Written only once reassembly has succeeded. A run that fails earlier leaves the previous
    // record, which running_status reads for the version.
    VELMAR_CO_CHECK(write_installed_manifest(root, remote));

    // Comes after the files and the record, so a run that fails before this point has pruned
    // nothing from the store.
    auto pruned = prune_object_store(root, remote);
    if (!pruned.ok()) co_return Status(std::move(pruned).error());
    log::info(kLog, "install complete", fields(channel, {{"gc_deleted", *pruned}}));

    // Read anew, because the language may have been changed while the download ran. A failed write
    // is logged and doesn't fail the install.
    const auto after = settings_snapshot(*app.state->settings);
    if (auto w = write_game_client_config(root, after.general.language); !w.ok())
        log::warn(kLog, "post-install config-custom.xml write failed", fields(channel, {{"error", w.error().message()}}, "settings"));

    // On a first install the pointer is null. Trouble with the cache, be it an unresolved folder
    // or a file that can't be deleted, is logged and the install still succeeds.
    if (ui_files_changed(installed ? &*installed : nullptr, remote, Platform::Windows)) {
        if (auto dir = ui_cache_dir(channel)) {
            auto report = clear_ui_cache(*dir);
            log::info(kLog, "ui/ changed — cleared UI cache",
                      fields(channel, {{"dir", dir->string()}, {"removed", report.removed.size()}, {"failed", report.failed.size()}}));
            for (const auto& [file, error] : report.failed)
                log::warn(kLog, "could not delete UI cache file", fields(channel, {{"file", file}, {"error", error}}));
        } else {
            log::warn(kLog, "ui/ changed but UI cache dir could not be resolved — skipping clear", fields(channel));
        }
    }

    // Sent last, so the page sees ready only after the configuration and the UI cache have been
    // dealt with.
    emit(app, channel, GameState::ready(remote.version));
    co_return Status();
}

}  // namespace velmar::game
