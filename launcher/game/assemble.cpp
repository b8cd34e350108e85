#include "launcher/game/assemble.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "common/file_io.hpp"
#include "common/text.hpp"
#include "common/workers.hpp"
#include "launcher/game/assemble_paths.hpp"
#include "launcher/game/assemble_write.hpp"
#include "launcher/game/install.hpp"
#include "launcher/game/paths.hpp"

namespace velmar::game {

namespace fs = std::filesystem;

namespace {

using reassembly::already_correct;
using reassembly::finish_correct;
using reassembly::finish_written;
using reassembly::is_tar;
using reassembly::LinkCheck;
using reassembly::local_text;
using reassembly::materialize;
using reassembly::parent_of;
using reassembly::Run;
using reassembly::verify_tmp;
using reassembly::WriteOpts;
using reassembly::write_tmp;

constexpr std::size_t kMaxListedFailures = 20;

// A destination of the run. Destinations are worked on ahead of their turn, in parallel, only as far as
// nothing an earlier destination does can change the outcome: the check of the existing file, and the write
// and read-back of the new one. Purges, replacements, unpacks and every failure are taken in order; a
// destination that failed ahead, or read an object an earlier one purged, is done again in its turn.
// What the run keeps for every destination is this; the rest of a Job exists only while its batch is
// worked on, so that a release of many files holds little per file.
struct Planned {
    const Blob* blob = nullptr;
    const Destination* dest = nullptr;
};

struct Job {
    const Blob* blob = nullptr;
    const Destination* dest = nullptr;
    std::optional<std::string> local;
    std::string key;  // the local path, normalised and in lower case
    bool ahead = false;
    enum class State { todo, correct, written, redo } state = State::todo;
    std::string tmp;
    UniqueFd out;  // the written temporary file, kept open for its read-back
    std::vector<std::string_view> read_ids;  // of the manifest's own ids
    dev_t dev = 0;
};

// A batch closes at this many destinations or bytes (the temporary files of one batch exist at once, each
// open until it is read back), and after an archive.
constexpr std::size_t kBatchFiles = 4096;
constexpr std::uint64_t kBatchBytes = 128ull << 20;

// As many open temporary files as the process may hold besides what it has open already.
std::size_t batch_files() {
    struct rlimit lim {};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return kBatchFiles;
    return std::clamp<std::size_t>(static_cast<std::size_t>(lim.rlim_cur) / 2, 16, kBatchFiles);
}

// The folders a key lies in, as prefixes of it: up to each separator, the root's own included.
void ancestors_of(std::string_view key, std::vector<std::string_view>& out) {
    out.clear();
    if (key.starts_with('/')) out.push_back(key.substr(0, 1));
    else out.push_back(key.substr(0, 0));
    for (std::size_t i = 1; i < key.size(); ++i)
        if (key[i] == '/') out.push_back(key.substr(0, i));
}

// Marks the destinations of one batch that may be worked on ahead: none whose path equals, contains or
// lies inside the path of an earlier destination of the batch (in any letter case). A batch ends after an
// archive, so no destination is worked on before an earlier unpack is done.
void mark_ahead(std::span<Job> batch) {
    std::unordered_set<std::string_view> files, folders;
    std::vector<std::string_view> ancestors;
    for (auto& job : batch) {
        if (!job.local) continue;
        const std::string_view self = job.key;
        ancestors_of(self, ancestors);
        bool ahead = !files.count(self) && !folders.count(self);
        for (auto a : ancestors) ahead = ahead && !files.count(a);
        job.ahead = ahead;
        files.insert(self);
        folders.insert(ancestors.begin(), ancestors.end());
    }
}

// The items of a phase cut into short runs of one folder each, ordered round the folders (the first run of
// each folder, then the second of each, ...). Workers take the runs one by one, so that they seldom create
// or rename in one folder at the same time (the folder's lock, which each of those takes, keeps them
// spinning), while a worker that the machine holds up keeps only a short run from the others.
constexpr std::size_t kRunItems = 32;

struct Runs {
    std::vector<std::pair<std::size_t, std::size_t>> ranges;  // [first, last) of each run, in taking order
};

template <class FolderOf>
Runs folder_runs(std::size_t n, FolderOf folder_of) {
    // The folders' runs, each folder's in order; items of one folder lie together (paths are sorted).
    std::vector<std::vector<std::pair<std::size_t, std::size_t>>> by_folder;
    for (std::size_t i = 0; i < n;) {
        std::size_t end = i + 1;
        while (end < n && folder_of(end) == folder_of(i)) ++end;
        auto& runs = by_folder.emplace_back();
        for (std::size_t k = i; k < end; k += kRunItems) runs.emplace_back(k, std::min(end, k + kRunItems));
        i = end;
    }
    Runs out;
    out.ranges.reserve(n / kRunItems + by_folder.size());
    for (std::size_t round = 0;; ++round) {
        bool any = false;
        for (const auto& runs : by_folder)
            if (round < runs.size()) {
                out.ranges.push_back(runs[round]);
                any = true;
            }
        if (!any) break;
    }
    return out;
}

std::string_view folder_of_key(std::string_view key) { return key.substr(0, std::min(key.size(), key.rfind('/'))); }

template <class Fn>
void run_by_folder(Workers& workers, const Runs& runs, Fn fn) {
    workers.run(runs.ranges.size(), [&](std::size_t r) {
        for (std::size_t i = runs.ranges[r].first; i < runs.ranges[r].second; ++i) fn(i);
    });
}

void drop_tmp(Job& job) {
    job.out.reset();
    if (!job.tmp.empty()) ::unlink(job.tmp.c_str());
    job.tmp.clear();
    job.state = Job::State::redo;
}

void work_ahead(Run& run, Job& job) {
    const std::string parent = parent_of(*job.local);
    // A folder this run made holds no file of an earlier release.
    if (!(parent.empty() ? false : run.folders.made_by_run(parent)) && already_correct(*job.local, *job.blob)) {
        job.state = Job::State::correct;
        return;
    }
    const WriteOpts opts{true, job.dest->mode, &job.read_ids, nullptr};
    struct stat info {};
    if (parent.empty() && ::stat(".", &info) == 0) job.dev = info.st_dev;
    auto st = write_tmp(run, *job.blob, *job.dest, *job.local, job.tmp, job.out, opts, &job.dev);
    if (!st.ok()) return drop_tmp(job);
    job.state = Job::State::written;
}

// One flush per file system for every file written ahead; where that is refused, each file on its own.
void flush_written(std::vector<Job*>& written, Workers& workers) {
    std::map<dev_t, bool> synced;
    for (Job* job : written) {
        auto [it, fresh] = synced.emplace(job->dev, false);
        if (fresh) it->second = ::syncfs(job->out.get()) == 0;
    }
    workers.run(written.size(), [&](std::size_t i) {
        Job& job = *written[i];
        if (synced.at(job.dev)) return;  // read only: the map is filled before the workers start
        if (::fsync(job.out.get()) != 0) drop_tmp(job);
    });
}

bool read_purged(const Job& job, const std::unordered_set<std::string>& purged) {
    if (purged.empty()) return false;
    for (const auto& id : job.read_ids)
        if (purged.count(std::string(id))) return true;
    return false;
}

// The destinations of the platform in manifest order, where several name one file only the last: it is
// the one left there, and a second run then finds it right.
std::vector<Planned> plan_destinations(const fs::path& root, const Manifest& manifest, Platform platform) {
    const std::string root_text = root.string();
    // A root already in its normal form stays so with plain names joined to it.
    const bool normal_root = !root_text.empty() && root_text != "." && root.lexically_normal().string() == root_text;
    std::vector<Planned> all;
    for (const auto& blob : manifest.blobs)
        for (const auto& d : blob.destinations)
            if (d.platform == platform) all.push_back({&blob, &d});
    auto key_of = [&](std::size_t k) -> std::optional<std::string> {
        auto local = local_text(root_text, all[k].dest->path, nullptr);
        if (!local) return std::nullopt;
        const bool plain = normal_root && local->find("/./") == std::string::npos && !local->ends_with("/.");
        return plain ? std::move(*local) : fs::path(*local).lexically_normal().string();
    };
    const std::vector<bool> kept = last_of_each_key(all.size(), key_of);
    std::vector<Planned> out;
    out.reserve(all.size());
    for (std::size_t k = 0; k < all.size(); ++k)
        if (kept[k]) out.push_back(all[k]);
    return out;
}

// The batch's destinations with their local paths: none for a path that is invalid or that a link out of
// the root refuses (it is refused again, with its error, in its turn).
std::vector<Job> batch_jobs(const std::string& root_text, bool normal_root, const fs::path& real_root,
                            std::span<const Planned> planned) {
    LinkCheck links(real_root);
    std::vector<std::string> folders;
    std::vector<Job> jobs(planned.size());
    for (std::size_t i = 0; i < planned.size(); ++i) {
        Job& job = jobs[i];
        job.blob = planned[i].blob;
        job.dest = planned[i].dest;
        job.local = local_text(root_text, job.dest->path, &folders);
        if (job.local && !links.check(folders).ok()) job.local.reset();
        if (!job.local) continue;
        const bool plain = normal_root && job.local->find("/./") == std::string::npos && !job.local->ends_with("/.");
        job.key = ascii_lower(plain ? *job.local : fs::path(*job.local).lexically_normal().string());
        // What the workers fill in is made here, on the thread that also frees it: allocations of the
        // workers' own would stay in their heaps, one per thread, long after the batch.
        job.tmp.reserve(job.local->size() + 48);
        job.read_ids.reserve(job.blob->chunks ? job.blob->chunks->size() : 1);
    }
    return jobs;
}

}  // namespace

std::size_t reassembly_workers() { return download_concurrency(available_processors()); }

Status reassemble_files(const fs::path& root, const Manifest& manifest, Platform platform) {
    return reassemble_files(root, manifest, platform, reassembly_workers());
}

Status reassemble_files(const fs::path& root, const Manifest& manifest, Platform platform, std::size_t worker_count) {
    Run run(root, manifest);
    Workers workers(worker_count);
    std::error_code ec;
    const fs::path real_root = fs::weakly_canonical(root, ec);
    const std::vector<Planned> planned = plan_destinations(root, manifest, platform);
    const std::string root_text = root.string();
    const bool normal_root = !root_text.empty() && root_text != "." && root.lexically_normal().string() == root_text;
    const std::size_t max_files = batch_files();

    std::vector<std::pair<std::string, Error>> failures;
    std::unordered_set<std::string> purged_so_far;
    std::vector<std::string> purged;
    for (std::size_t begin = 0; begin < planned.size();) {
        std::size_t end = begin;
        std::uint64_t bytes = 0;
        while (end < planned.size() && end - begin < max_files && bytes < kBatchBytes) {
            bytes += planned[end].blob->size;
            if (is_tar(planned[end++].dest->path)) break;
        }
        std::vector<Job> jobs = batch_jobs(root_text, normal_root, real_root, std::span(planned).subspan(begin, end - begin));
        const std::size_t n = jobs.size();
        std::vector<Job*> ahead;
        mark_ahead(jobs);
        for (auto& job : jobs)
            if (job.ahead) ahead.push_back(&job);
        const auto ahead_runs =
            folder_runs(ahead.size(), [&](std::size_t i) { return folder_of_key(ahead[i]->key); });
        run_by_folder(workers, ahead_runs, [&](std::size_t i) { work_ahead(run, *ahead[i]); });
        std::vector<Job*> written;
        for (Job* job : ahead)
            if (job->state == Job::State::written) written.push_back(job);
        flush_written(written, workers);
        workers.run(written.size(), [&](std::size_t i) {
            Job& job = *written[i];
            if (job.state != Job::State::written) return;
            if (!verify_tmp(job.out.get(), job.tmp, *job.blob).ok()) drop_tmp(job);
            job.out.reset();
        });

        // With nothing to take again in order, no purge can happen in this batch: the replacements are
        // made by the workers too, but an archive's, whose unpack may touch the others, comes last.
        bool in_order = false;
        for (const Job& job : jobs)
            if (!job.ahead || job.state == Job::State::redo || read_purged(job, purged_so_far)) in_order = true;
        std::vector<Status> results(n);
        auto finish = [&](std::size_t i) {
            Job& job = jobs[i];
            results[i] = job.state == Job::State::correct ? finish_correct(*job.local, *job.dest)
                                                          : finish_written(job.tmp, *job.local, *job.dest, true);
        };
        if (!in_order) {
            const std::size_t last = is_tar(jobs[n - 1].dest->path) ? n - 1 : n;
            const auto finish_runs = folder_runs(last, [&](std::size_t i) { return folder_of_key(jobs[i].key); });
            run_by_folder(workers, finish_runs, [&](std::size_t i) { finish(i); });
            if (last < n) finish(last);
        } else {
            for (std::size_t i = 0; i < n; ++i) {
                Job& job = jobs[i];
                if (!job.ahead || job.state == Job::State::redo || read_purged(job, purged_so_far)) {
                    if (job.state == Job::State::written) drop_tmp(job);
                    purged.clear();
                    results[i] = materialize(run, real_root, *job.blob, *job.dest, purged);
                    purged_so_far.insert(purged.begin(), purged.end());
                } else {
                    finish(i);
                }
            }
        }
        if (is_tar(jobs[n - 1].dest->path)) run.folders.unpacked();
        for (std::size_t i = 0; i < n; ++i)
            if (!results[i].ok()) failures.emplace_back(shown_destination(jobs[i].dest->path), std::move(results[i]).error());
        begin = end;
    }
    if (failures.empty()) return {};

    std::string list;
    for (std::size_t i = 0; i < failures.size() && i < kMaxListedFailures; ++i) {
        if (i) list += "; ";
        list += failures[i].first + ": " + failures[i].second.full();
    }
    if (failures.size() > kMaxListedFailures) list = fmt::format("{}; and {} more", list, failures.size() - kMaxListedFailures);
    return Error(fmt::format("{} file(s) could not be materialized: {}", failures.size(), list));
}

}  // namespace velmar::game
