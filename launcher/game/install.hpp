#pragma once
// The one road by which game files reach the disk: a channel brought up to its signed remote release
// under the channel's install lock (first install, update and repair alike).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/error.hpp"
#include "common/manifest.hpp"
#include "common/workers.hpp"
#include "launcher/dispatch/app.hpp"
#include "launcher/game/download.hpp"
#include "launcher/game/paths.hpp"

namespace velmar::game {

// Logical processors available to the process (8 when unknown), clamped to 2..16.
std::size_t download_concurrency(std::optional<std::size_t> processors);

// The slowest an object transfer may be, in bytes a second over a minute, before it is cut and tried
// again: a trickle would otherwise hold the install, and its lock, for ever. The lowest cap (1 MiB/s)
// shared by the most transfers a run has at once (16) still gives each 64 KiB/s, sixty-four times this
// floor; and time a transfer spends paused for the cap is not counted at all.
inline constexpr std::uint64_t kObjectRateFloor = 1024;
static_assert(1'048'576 / 16 >= 64 * kObjectRateFloor);

// The object client of a run: 10 s to connect; no whole-request limit, so a slow link that keeps making
// progress finishes whatever the size of an object; cut when under the floor (or silent) for 60 s.
DownloadClientOptions object_client_options();

// Runs the whole pipeline; emits "game://status" downloading / progress / verifying / ready (and the
// error state for a disk-space refusal). The error's outermost message is what callers show.
asio::awaitable<Status> run_install(App app, Channel channel);

// What the page is told of a failed run beyond the run's own events: the error state with the outermost
// text, except after a disk-space refusal (the run has sent that state already) and after a refusal
// because a client of the channel runs, which changed nothing: the page gets the client's running status
// again instead.
void report_install_failure(const App& app, Channel channel, const Error& error);

// The download step: every missing id as its own task, at most `concurrency` transferring at once.
// On the first failure in spawn order the others are stopped and waited for before it is returned.
asio::awaitable<Status> download_missing(App app, Channel channel, const std::filesystem::path& root,
                                         const Manifest& manifest, const std::vector<std::string>& missing,
                                         std::optional<CdnToken> token, std::uint64_t rate, std::size_t concurrency,
                                         std::shared_ptr<DownloadContext> context);

}  // namespace velmar::game
