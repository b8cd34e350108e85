#pragma once
// One object from the delivery endpoint into the channel's local cache: fetched into memory, checked
// against its id, written to a temporary sibling, flushed, read back and checked again, renamed into
// place; up to five attempts. Then progress, the status event and the bandwidth wait.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "common/error.hpp"
#include "common/file_io.hpp"
#include "launcher/dispatch/app.hpp"
#include "launcher/game/bandwidth.hpp"
#include "launcher/game/cdn_token.hpp"
#include "launcher/game/download_client.hpp"
#include "launcher/game/paths.hpp"
#include "launcher/game/status.hpp"
#include "launcher/runtime/async_semaphore.hpp"

namespace velmar::game {

struct DownloadContext {
    App app;
    std::string version;
    std::chrono::steady_clock::time_point started;
    std::shared_ptr<std::mutex> progress_mutex = std::make_shared<std::mutex>();
    std::shared_ptr<InstallProgress> progress = std::make_shared<InstallProgress>();
    Channel channel = Channel::Live;
    // Snapshots counted and not sent yet, in the order of their counts, and whether a task is sending
    // them (both under progress_mutex): the events reach the page in the order of the counts they carry.
    std::deque<InstallProgress> unsent;
    bool sending = false;
};

class BandwidthLimiter {
public:
    BandwidthLimiter(std::uint64_t rate, std::chrono::steady_clock::time_point started)
        : rate_(rate), started_(started) {}
    // Counts n bytes and returns how long the caller must wait so the average since `started` stays at
    // or below the rate (zero when unlimited or behind pace).
    std::chrono::nanoseconds account(std::uint64_t n, std::chrono::steady_clock::time_point now);
    std::uint64_t bytes() const;
    std::uint64_t rate() const { return rate_; }

private:
    mutable std::mutex m_;
    std::uint64_t bytes_ = 0;
    const std::uint64_t rate_;
    const std::chrono::steady_clock::time_point started_;
};

// `network.bandwidthMbps` as bytes per second (units of 1,048,576), computed in 64 bits.
std::uint64_t bandwidth_rate(std::uint32_t mbps);

// The object bodies' buffers of one run, each handed from object to object: a body lands in memory that
// is paged in already, and the buffers go with the run.
class BodyBuffers {
public:
    struct Lease {
        explicit Lease(BodyBuffers& pool);
        ~Lease();
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        std::string bytes;

    private:
        BodyBuffers& pool_;
    };

private:
    std::mutex m_;
    std::vector<std::string> free_;
};

// Everything the tasks of one run share.
struct DownloadRun {
    std::shared_ptr<DownloadClient> client;
    std::shared_ptr<AsyncSemaphore> semaphore;
    std::string store_base;
    std::optional<CdnToken> token;
    std::filesystem::path root;
    std::shared_ptr<DownloadContext> context;
    std::shared_ptr<BandwidthLimiter> limiter;
    // The cap as bytes arrive; the limiter above keeps the average of completed objects under it too.
    std::shared_ptr<TokenBucket> bucket;
    std::shared_ptr<BodyBuffers> buffers = std::make_shared<BodyBuffers>();
    asio::any_io_executor blocking;
    // Cancelled when the run has failed: tasks stop at their next step and their transfers end.
    std::shared_ptr<http::Cancellation> cancelled = std::make_shared<http::Cancellation>();
};

// "{file name}.{pid}.{counter}.tmp" next to the target; the counter is process-wide and never reset.
std::filesystem::path temp_sibling_path(const std::filesystem::path& target);

// The object's address without any token: base without trailing "/", "/", 2-char prefix, "/", hex.
std::string tokenless_object_url(std::string_view store_base, std::string_view id);

// Largest body accepted for an object: a bundle's recorded size, else the chunk maximum.
inline constexpr std::uint64_t kMaxChunkBytes = 16u * 1024 * 1024;

// An object's temporary file: its name in the object's folder, opened without passing a link out of the
// root, and its path for messages only. Every write, rename and removal goes through the folder.
struct ObjectTemp {
    std::shared_ptr<UniqueFd> folder;
    std::string name;
    std::filesystem::path path;
};

// One attempt; success leaves a verified temporary file and returns its length.
asio::awaitable<Result<std::uint64_t>> fetch_object_once(const DownloadRun& run, const std::string& request_url,
                                                          const std::string& shown_url, const ObjectTemp& temp,
                                                          const std::string& id, std::uint64_t max_bytes);

// The object placed at its cache path after up to five attempts; returns its byte count.
asio::awaitable<Result<std::uint64_t>> fetch_object(const DownloadRun& run, const std::string& id, std::uint64_t max_bytes);

// The task: permit, fetch, progress and event, bandwidth wait.
asio::awaitable<Result<std::pair<std::string, std::uint64_t>>> download_object(std::shared_ptr<DownloadRun> run,
                                                                                std::string id, std::uint64_t max_bytes);

}  // namespace velmar::game
