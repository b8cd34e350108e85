/*
 * Downloads objects named by their hash into the root's object folder, with many tasks sharing one
 * run's buffers, limits, cancel flag and progress. download_object holds a semaphore permit for
 * one object; under it fetch_object opens the folder, lets fetch_object_once fill a temporary
 * file, retrying on failure, and renames the result. The bytes are hashed in memory before the
 * write and again from the file after it, so the rename only ever publishes content that matched
 * its id twice. Hashing and file work run on the blocking pool, which leaves the coroutine's
 * executor free. Progress and the limiter count an object only after its rename.
 */
#include "launcher/game/download.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <system_error>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/file_io.hpp"
#include "common/hash.hpp"
#include "common/text.hpp"
#include "launcher/game/assemble.hpp"
#include "launcher/game/object_folder.hpp"
#include "launcher/logging/log.hpp"
#include "launcher/runtime/runtime.hpp"

namespace velmar::game {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "velmar_launcher_lib::game::download";
// Tries in all, the first one included.
constexpr int kAttempts = 5;

// One counter for the whole process; joined with the pid it keeps the temporary names of parallel
// tasks and of other running launchers apart.
std::atomic<std::uint64_t>& temp_counter() {
    static std::atomic<std::uint64_t> c{0};
    return c;
}

// Creates (or truncates) the file, writes all of it and flushes it to stable storage.
Status write_durably(const ObjectTemp& temp, const std::string& bytes) {
    const std::span<const std::uint8_t> parts[] = {byte_span(bytes)};
    // A partial file is left in place on failure, because fetch_object unlinks the temporary name
    // after every failed attempt.
    if (auto failed = write_synced_at(temp.folder->get(), temp.name.c_str(), parts, TempOnFailure::keep))
        return file_error(failed->err);
    return {};
}

// Opens the file anew by name and hashes what it reads, so the answer does not depend on the
// buffer that was written. The digest is put into id form to compare directly with the requested
// id.
Result<std::string> hash_temp(const ObjectTemp& temp) {
    UniqueFd file;
    if (int err = open_regular_at(temp.folder->get(), temp.name.c_str(), file)) return file_error(err);
    auto digest = hash_open_file(file.get());
    if (!digest.ok()) return std::move(digest).error();
    return object_id_from_digest(*digest);
}

bool is_cancelled(const DownloadRun& run) { return run.cancelled->cancelled(); }

// Sleeps in short slices so a failed run does not wait for a throttled task.
asio::awaitable<void> cancellable_sleep(const DownloadRun& run, std::chrono::nanoseconds wait) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The end is fixed once, so slices that overrun do not add up to a longer wait.
    auto until = std::chrono::steady_clock::now() + wait;
    while (!is_cancelled(run)) {
        auto now = std::chrono::steady_clock::now();
        if (now >= until) break;
        // A wait of 120 ms is slept as about 50, 50 and 20 ms, so a cancellation is noticed within
        // roughly one slice.
        timer.expires_after(std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(50)));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// Counts one stored object of n bytes and sends the events due. Each snapshot is queued under the lock
// as it is taken; the task that finds nobody sending sends the queue in order, its own snapshot and those
// of tasks that finished meanwhile, with the lock let go while it sends; the others leave theirs to it.
// Sent each by its own task after the lock, two snapshots could overtake each other on the way.
void count_object(DownloadContext& ctx, std::uint64_t n) {
    std::unique_lock<std::mutex> lock(*ctx.progress_mutex);
    auto& p = *ctx.progress;
    // The room left is compared before adding, so the sum stops at the maximum instead of wrapping
    // to a small number.
    p.bytes_done = p.bytes_done > std::numeric_limits<std::uint64_t>::max() - n ? std::numeric_limits<std::uint64_t>::max()
                                                                               : p.bytes_done + n;
    if (p.chunks_done < std::numeric_limits<std::uint32_t>::max()) ++p.chunks_done;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - ctx.started).count();
    // An average since the run started, not a momentary speed. The floor of 1 ms prevents a
    // division by zero: 4096 bytes at elapsed 0 give 4,096,000 bytes per second.
    p.bytes_per_sec = static_cast<double>(p.bytes_done) / std::max(elapsed, 0.001);
    ctx.unsent.push_back(p);
    if (ctx.sending) return;
    ctx.sending = true;
    while (!ctx.unsent.empty()) {
        // Copied and popped before the lock is released, since other tasks may push to the queue
        // during the send.
        const InstallProgress snapshot = ctx.unsent.front();
        ctx.unsent.pop_front();
        lock.unlock();
        emit_game_status_quiet(ctx.app, GameStatusEvent{GameState::downloading(ctx.version), snapshot, false, ctx.channel});
        lock.lock();
    }
    // The empty queue is seen and the flag cleared under one hold of the lock. Were it released in
    // between, a task could queue its snapshot, see a sender and leave, and that snapshot would
    // wait for the next object.
    ctx.sending = false;
}

}  // namespace

// ---- limiter -----------------------------------------------------------------------------

std::uint64_t bandwidth_rate(std::uint32_t mbps) { return static_cast<std::uint64_t>(mbps) * 1'048'576ull; }

// Compares the time all bytes so far should have taken with the time since the start. At 1,048,576
// bytes per second, 3,145,728 bytes after 2 s have a target of 3 s, so the caller waits 1 s. Being
// a running total, it lets slow stretches be made up later without a limit, unlike TokenBucket
// with its burst.
std::chrono::nanoseconds BandwidthLimiter::account(std::uint64_t n, std::chrono::steady_clock::time_point now) {
    std::lock_guard<std::mutex> g(m_);
    // Without a cap the bytes are not added to the total either.
    if (rate_ == 0) return std::chrono::nanoseconds(0);
    bytes_ = bytes_ > std::numeric_limits<std::uint64_t>::max() - n ? std::numeric_limits<std::uint64_t>::max() : bytes_ + n;
    const double target = static_cast<double>(bytes_) / static_cast<double>(rate_);
    const double elapsed = std::chrono::duration<double>(now - started_).count();
    if (target <= elapsed) return std::chrono::nanoseconds(0);
    // The added half rounds to the nearest nanosecond, where the cast alone would cut off.
    return std::chrono::nanoseconds(static_cast<std::int64_t>((target - elapsed) * 1e9 + 0.5));
}

std::uint64_t BandwidthLimiter::bytes() const {
    std::lock_guard<std::mutex> g(m_);
    return bytes_;
}

// ---- body buffers ------------------------------------------------------------------------

BodyBuffers::Lease::Lease(BodyBuffers& pool) : pool_(pool) {
    std::lock_guard lock(pool.m_);
    // With no buffer free the lease starts from an empty string, so the pool grows to the number
    // of leases held at once and nobody waits for one.
    if (!pool.free_.empty()) {
        bytes = std::move(pool.free_.back());
        pool.free_.pop_back();
    }
}

BodyBuffers::Lease::~Lease() {
    // A bundle's body may be far larger than any chunk: it is not kept, so the run holds no more than its
    // transfers in flight need.
    if (bytes.capacity() > kMaxChunkBytes) std::string().swap(bytes);
    // Clearing drops the content while the allocation normally stays, which is what the next lease
    // gains. The lease refers to its pool, so the pool must outlive it.
    bytes.clear();
    std::lock_guard lock(pool_.m_);
    pool_.free_.push_back(std::move(bytes));
}

// ---- names -------------------------------------------------------------------------------

fs::path temp_sibling_path(const fs::path& target) {
    // For "ab/abcd", pid 41 and counter 7 the result is "ab/abcd.41.7.tmp". It stays in the
    // target's folder, so the later rename does not cross file systems.
    const std::uint64_t n = temp_counter().fetch_add(1);
    // A path that ends in a slash has no file name and gets a stand-alone one.
    std::string name = target.has_filename() ? target.filename().string() : "object";
    fs::path out = target;
    out.replace_filename(fmt::format("{}.{}.{}.tmp", name, static_cast<long>(::getpid()), n));
    return out;
}

// The form used in log lines and messages. "b3:ab12cd" gives "{base}/ab/ab12cd"; an id shorter
// than two characters serves whole as its own prefix.
std::string tokenless_object_url(std::string_view store_base, std::string_view id) {
    std::string_view hex = id;
    if (hex.size() > 2 && hex.substr(0, 3) == "b3:") hex.remove_prefix(3);
    std::string_view prefix = hex.substr(0, std::min<std::size_t>(2, hex.size()));
    store_base = without_trailing_slashes(store_base);
    return fmt::format("{}/{}/{}", store_base, prefix, hex);
}

// ---- the worker --------------------------------------------------------------------------

asio::awaitable<Result<std::uint64_t>> fetch_object_once(const DownloadRun& run, const std::string& request_url,
                                                          const std::string& shown_url, const ObjectTemp& temp,
                                                          const std::string& id, std::uint64_t max_bytes) {
    using Out = Result<std::uint64_t>;
    // The transfer and the write job use this buffer by reference; that holds because the
    // coroutine awaits each of them before the lease ends.
    BodyBuffers::Lease body(*run.buffers);
    GetOptions opts;
    opts.max_body = max_bytes;
    opts.cancel = run.cancelled;
    opts.bucket = run.bucket;
    opts.lay_out_on = run.blocking;
    auto transfer = run.client->get_into(request_url, shown_url, body.bytes, opts);
    Status got = co_await std::move(transfer);
    if (!got.ok()) co_return Out(std::move(got).error());

    // The in-memory check, the write and the flush: one job on the blocking pool.
    auto write = [&body, &temp, id]() -> Out {
        // Checked before the write, so a wrong body costs no disk work.
        std::string computed = object_id_of(body.bytes);
        if (computed != id) return Error(fmt::format("hash mismatch: expected {}, got {}", id, computed));
        VELMAR_CHECK(write_durably(temp, body.bytes));
        return static_cast<std::uint64_t>(body.bytes.size());
    };
    Out written = Error("no result");
    try {
        written = co_await run_blocking(run.blocking, std::move(write));
    } catch (const std::exception& e) {
        // An exception from the pool becomes an ordinary error, so the caller's retry loop treats
        // it like any failed attempt.
        co_return Out(Error(e.what()).context("download job failed"));
    }
    if (!written.ok()) co_return written;

    // Started only after the write job has finished and flushed.
    auto readback = [&temp] { return hash_temp(temp); };
    Result<std::string> reread = Error("no result");
    try {
        reread = co_await run_blocking(run.blocking, std::move(readback));
    } catch (const std::exception& e) {
        co_return Out(Error(e.what()).context("readback task panicked"));
    }
    if (!reread.ok())
        co_return Out(std::move(reread).error().context(fmt::format("re-reading {} to verify the write", temp.path.string())));
    if (*reread != id)
        co_return Out(Error(fmt::format("post-write verification failed: expected {}, the bytes on disk hash to {}", id, *reread)));
    co_return written;
}

asio::awaitable<Result<std::uint64_t>> fetch_object(const DownloadRun& run, const std::string& id, std::uint64_t max_bytes) {
    using Out = Result<std::uint64_t>;
    const std::string shown = tokenless_object_url(run.store_base, id);
    // Only the request carries the token; `shown` goes to the log.
    const std::string request = run.token ? append_cdn_token(shown, *run.token) : shown;
    const fs::path dest = object_path(run.root, id);

    // The object's folder, made where missing and never reached through a link out of the root.
    auto open = [root = run.root, id] { return open_object_folder(root, id, true); };
    // Opened once for all attempts. The write, readback, unlink and rename go through this
    // descriptor, so they stay in the same folder even if its path changes meanwhile.
    auto folder = co_await run_blocking(run.blocking, std::move(open));
    if (!folder.ok()) co_return Out(std::move(folder).error());
    ObjectTemp temp;
    temp.folder = std::make_shared<UniqueFd>(std::move(*folder));
    // One temporary name serves every attempt, which is why a failed one is unlinked before the
    // next.
    temp.path = temp_sibling_path(dest);
    temp.name = temp.path.filename().string();
    const std::string name = object_file_name(id);

    Out last = Error("download cancelled", ErrorKind::cancelled);
    bool done = false;
    for (int attempt = 1; attempt <= kAttempts && !done; ++attempt) {
        if (is_cancelled(run)) co_return Out(Error("download cancelled", ErrorKind::cancelled));
        auto r = co_await fetch_object_once(run, request, shown, temp, id, max_bytes);
        if (r.ok()) {
            last = std::move(r);
            done = true;
            break;
        }
        // A failure after cancellation is not logged as a retry. The check at the top of the loop
        // then returns the cancelled error, except after the fifth attempt, where the attempt's
        // own error is returned.
        if (is_cancelled(run)) {
            last = std::move(r);
        } else {
            log::warn(kLog, "retry",
                      {{"target", "download"}, {"channel", std::string(channel_name(run.context->channel))},
                       {"attempt", attempt}, {"url", shown}, {"error", r.error().full()}});
            last = std::move(r);
        }
        // The result is ignored: an attempt that failed during the transfer never made the file.
        // This runs after the last attempt too, so no temporary file is left from it.
        auto rm = [&temp] { ::unlinkat(temp.folder->get(), temp.name.c_str(), 0); };
        co_await run_blocking(run.blocking, std::move(rm));
    }
    if (!done) co_return last;

    // Within one folder the rename replaces an existing object in a single step, so a reader finds
    // either the old file or the complete new one.
    auto mv = [&temp, &name, &dest]() -> Status {
        const int folder = temp.folder->get();
        int renamed = ::renameat(folder, temp.name.c_str(), folder, name.c_str());
        // A folder in the object's place is no object: it goes, and the object takes its place.
        if (renamed != 0 && errno == EISDIR) {
            // ENOENT means the folder is already gone, which serves as well; the rename is then
            // tried once more.
            if (int err = remove_entry_at(folder, name.c_str()); err != 0 && err != ENOENT)
                return file_error(err).context(fmt::format("rm {}", dest.string()));
            renamed = ::renameat(folder, temp.name.c_str(), folder, name.c_str());
        }
        if (renamed != 0) return file_error(errno).context(fmt::format("rename {} → {}", temp.path.string(), dest.string()));
        return {};
    };
    auto moved = co_await run_blocking(run.blocking, std::move(mv));
    if (!moved.ok()) co_return Out(std::move(moved).error());
    co_return last;
}

asio::awaitable<Result<std::pair<std::string, std::uint64_t>>> download_object(std::shared_ptr<DownloadRun> run,
                                                                                std::string id, std::uint64_t max_bytes) {
    using Out = Result<std::pair<std::string, std::uint64_t>>;
    co_await run->semaphore->acquire();
    // Built only after the acquire has succeeded, so a permit is returned exactly once on every
    // way out, exceptions included. `run` is held by value and keeps the semaphore alive until
    // then.
    struct Permit {
        AsyncSemaphore* s;
        ~Permit() { s->release(); }
    } permit{run->semaphore.get()};

    // The wait for a permit may have been long, so cancellation is checked before any work starts.
    if (is_cancelled(*run)) co_return Out(Error("download cancelled", ErrorKind::cancelled));
    auto fetched = co_await fetch_object(*run, id, max_bytes);
    if (!fetched.ok()) co_return Out(std::move(fetched).error());
    const std::uint64_t n = *fetched;

    count_object(*run->context, n);

    auto wait = run->limiter->account(n, std::chrono::steady_clock::now());
    // Slept with the permit still held: a run over its cap also keeps the next waiting object from
    // starting. Cancellation during this sleep does not undo the object, which is already stored
    // and returned as a success.
    if (wait.count() > 0) co_await cancellable_sleep(*run, wait);
    co_return Out(std::make_pair(std::move(id), n));
}

}  // namespace velmar::game
