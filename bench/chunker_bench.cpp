// Chunking and packing throughput.
//  - Chunker/*: the FastCDC scan alone, and scan plus the two BLAKE3 hashes a large file gets; the cut
//    search in two steps on one thread, and a file chunked and named on all processors.
//  - Pack/*: the real kitpress over a generated build (thousands of small files, a few large ones):
//    cold run (MB/s, peak memory), warm run with the hash cache, and one large file against
//    `b3sum --no-mmap --num-threads 1` on the same file (ratio; the goal is below 2.0).

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/hash.hpp"
#include "common/workers.hpp"
#include "packer/chunk_file.hpp"
#include "packer/fastcdc.hpp"

// Handed to posix_spawn, so that a child runs with this process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using kitpress::fastcdc::StreamChunker;

// Seeded, so the same n and seed give the same bytes on every run and results stay comparable.
// Only whole 8-byte words are filled: when n is no multiple of 8, the last n % 8 bytes stay zero.
std::vector<std::uint8_t> random_buffer(std::size_t n, std::uint64_t seed) {
    std::vector<std::uint8_t> out(n);
    std::mt19937_64 rng(seed);
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        std::uint64_t v = rng();
        std::memcpy(out.data() + i, &v, 8);
    }
    return out;
}

// Made per benchmark and freed after it, so the process is small again when it starts kitpress (a spawned
// child's peak memory starts from its parent's).
std::vector<std::uint8_t> input_256m() { return random_buffer(256u << 20, 7); }

// Forgets this process's peak resident size, so that a child's reported peak is its own.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Cuts the buffer front to back: each call sees at most max_size bytes, and the next one starts
// where the last cut fell. The loop ends only because a cut takes at least one byte off a window
// that is not empty. The input is made before the timed loop, so generating it is not measured.
void Chunker_Scan(benchmark::State& state) {
    const auto data = input_256m();
    std::size_t chunks = 0;
    for (auto _ : state) {
        std::span<const std::uint8_t> rest(data);
        while (!rest.empty()) {
            auto window = rest.subspan(0, std::min(rest.size(), kitpress::fastcdc::kPackerParams.max_size));
            std::size_t cut = kitpress::fastcdc::cut_point(window, kitpress::fastcdc::kPackerParams);
            rest = rest.subspan(cut);
            ++chunks;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
    // The count runs over all iterations, so dividing by them gives the chunks of one pass.
    state.counters["chunks"] = benchmark::Counter(static_cast<double>(chunks) / state.iterations());
}
BENCHMARK(Chunker_Scan)->Unit(benchmark::kMillisecond);

// The stream as packing sees it: ring refills, cut search, chunk ids and the whole-stream id.
void Chunker_StreamAndHash(benchmark::State& state) {
    const auto data = input_256m();
    // Stands outside the timed loop and is handed to each iteration's chunker, so constructing it
    // is not part of the result.
    kitpress::fastcdc::ChunkBuffer buffer;
    for (auto _ : state) {
        std::size_t pos = 0;
        // The reader plays the part of a file: it copies up to n bytes and moves pos on. Once pos
        // reaches the end, k is 0, which tells the chunker that the input is over. pos starts
        // again at 0 in every iteration.
        StreamChunker chunker(
            [&](std::uint8_t* dst, std::size_t n) -> velmar::Result<std::size_t> {
                std::size_t k = std::min(n, data.size() - pos);
                std::memcpy(dst, data.data() + pos, k);
                pos += k;
                return k;
            },
            buffer);
        for (;;) {
            auto next = chunker.next();
            if (!next.ok() || !*next) break;
            benchmark::DoNotOptimize((*next)->id);
        }
        // Asked for after the loop has drained the stream, because it covers all the bytes and not
        // one chunk.
        benchmark::DoNotOptimize(chunker.whole_id());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(Chunker_StreamAndHash)->Unit(benchmark::kMillisecond);

// The cut search as the packer's workers run it, on one thread: candidates of each 1 MiB stretch, then
// the cuts picked from them.
void Chunker_Candidates(benchmark::State& state) {
    const auto data = input_256m();
    const auto& params = kitpress::fastcdc::kPackerParams;
    std::size_t chunks = 0;
    for (auto _ : state) {
        std::vector<kitpress::fastcdc::Candidate> candidates;
        for (std::size_t at = 0; at < data.size(); at += kitpress::kFileSegment) {
            // The bytes just before a stretch are passed along with it, so that a cut candidate
            // near its start is judged by the same bytes as in one continuous scan. The first
            // stretch has at = 0 and so an empty lead-in; a later one gets kHashLeadIn bytes, or
            // as many as stand before it.
            const std::size_t back = std::min(at, kitpress::fastcdc::kHashLeadIn);
            kitpress::fastcdc::find_candidates({data.data() + at, std::min(kitpress::kFileSegment, data.size() - at)},
                                               {data.data() + at - back, back}, at, params, candidates);
        }
        // Runs once all stretches are searched, since a cut depends on where the one before it
        // fell. The callback lets it read bytes again by their position; here that is a copy from
        // memory which cannot fail.
        auto cuts = kitpress::fastcdc::select_cuts(data.size(), candidates, params,
                                                   [&](std::uint64_t pos, std::uint8_t* dst, std::size_t n) {
                                                       std::memcpy(dst, data.data() + pos, n);
                                                       return velmar::Status{};
                                                   });
        chunks += cuts.ok() ? cuts->size() : 0;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
    state.counters["chunks"] = benchmark::Counter(static_cast<double>(chunks) / state.iterations());
}
BENCHMARK(Chunker_Candidates)->Unit(benchmark::kMillisecond);

// A 256 MiB file (in the page cache) chunked and named on all processors, the store left out.
void Chunker_ParallelFile(benchmark::State& state) {
    // The process id keeps two benchmark runs at the same time from writing to one file.
    const fs::path path = fs::temp_directory_path() / ("kitpress-bench-parallel-" + std::to_string(::getpid()));
    {
        // The block frees this 256 MiB buffer before the measurement starts; from there on the
        // data is read through the file.
        const auto data = input_256m();
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                    static_cast<std::streamsize>(data.size()));
    }
    const int fd = ::open(path.c_str(), O_RDONLY);
    const auto size = fs::file_size(path);
    // Threads and ring are set up once and shared by all iterations, so their start-up cost is
    // left out. The ring's slots follow from the worker count.
    velmar::Workers workers(velmar::processor_count());
    kitpress::SegmentRing ring(kitpress::kFileSegment, kitpress::ring_slots(workers.count()));
    for (auto _ : state) {
        // Filled in by the call through its last argument, so each pass starts with a fresh false.
        // The callback before it stands in for the store and reports success for each chunk.
        bool shrank = false;
        auto chunked = kitpress::chunk_in_parallel(
            fd, size, kitpress::fastcdc::kPackerParams, workers, ring,
            [](const std::string&, std::uint64_t, std::uint64_t) { return velmar::Status{}; }, shrank);
        if (!chunked.ok()) {
            state.SkipWithError("chunking failed");
            break;
        }
        benchmark::DoNotOptimize(chunked->hash);
    }
    ::close(fd);
    fs::remove(path);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.counters["workers"] = static_cast<double>(workers.count());
}
// The work happens on the worker threads, while the library's default CPU time covers the main
// thread alone, so the rate has to come from the wall clock.
BENCHMARK(Chunker_ParallelFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- the program over a generated build ----

struct Run {
    double seconds = 0;
    // In KiB, the unit in which Linux reports ru_maxrss.
    long peak_rss_kib = 0;
    // Stays -1 when the program could not be started or was ended by a signal, so callers need
    // only compare with 0.
    int status = -1;
};

// Runs one program to its end and measures it from outside. argv must not be empty, and argv[0]
// must be a path, because posix_spawn does not search PATH.
Run spawn_and_wait(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    // The pointers borrow the strings of argv, which outlive the call. The cast only meets the
    // signature of posix_spawn, which does not change the strings; the null pointer added next
    // ends the list.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Output goes to /dev/null, so that the speed of a terminal does not enter the timing.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    Run run;
    reset_peak_rss();
    auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ) != 0) return run;
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // wait4 is used because it returns the resource usage of this one child, where getrusage would
    // mix all children waited for so far.
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.peak_rss_kib = usage.ru_maxrss;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Writes the first n bytes, so n must not exceed bytes.size(). Missing parent folders are made on
// the way.
void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes, std::size_t n) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(n));
}

struct GeneratedBuild {
    fs::path root;
    std::uint64_t bytes = 0;
    fs::path large_file;
};

// 4,000 small files (1 KiB - 96 KiB) and three large files of 256 MiB, generated once per process.
const GeneratedBuild& generated_build() {
    static const GeneratedBuild build = [] {
        GeneratedBuild b;
        b.root = fs::temp_directory_path() / ("kitpress-bench-" + std::to_string(::getpid()));
        // An earlier process with the same id may have left its folder behind.
        fs::remove_all(b.root);
        std::mt19937_64 rng(11);
        const auto pool = random_buffer(1u << 20, 3);
        for (int i = 0; i < 4000; ++i) {
            // n runs from 1024 to 1024 + 97279 = 98303, one byte short of 96 KiB. The pool holds
            // 1048576 bytes, so pool.size() - n stays above zero and the slice from off fits; the
            // 4-byte index copied in below fits too.
            std::size_t n = 1024 + rng() % (95 * 1024);
            std::size_t off = rng() % (pool.size() - n);
            std::vector<std::uint8_t> bytes(pool.begin() + off, pool.begin() + off + n);
            std::memcpy(bytes.data(), &i, sizeof i);  // every file distinct
            // Spreads the files over 40 folders of 100 each: number 41 becomes dir1/f41.dat.
            write_file(b.root / "shared" / ("dir" + std::to_string(i % 40)) / ("f" + std::to_string(i) + ".dat"), bytes, n);
            b.bytes += n;
        }
        for (int i = 0; i < 3; ++i) {
            // The seeds 100, 101 and 102 give three different contents, so the large files share
            // no data that a store could keep once.
            auto big = random_buffer(256u << 20, 100 + i);
            fs::path p = b.root / "shared" / "content" / ("big" + std::to_string(i) + ".pak");
            write_file(p, big, big.size());
            b.bytes += big.size();
            if (i == 0) b.large_file = p;
        }
        fs::create_directories(b.root / "windows");
        fs::create_directories(b.root / "macos");
        fs::create_directories(b.root / "single");
        // A hard link gives the folder "single" the same file without writing another 256 MiB. It
        // works because both names lie under one root, and so on one file system.
        fs::create_hard_link(b.large_file, b.root / "single" / "big.pak");
        std::ofstream(b.root / "key") << "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60\n";
        std::atexit([] { fs::remove_all(generated_build().root); });
        return b;
    }();
    return build;
}

std::string kitpress_path() {
    // Looks for the program beside the running benchmark binary, whatever the current folder is.
    return (fs::canonical("/proc/self/exe").parent_path() / "kitpress").string();
}

// Both overlay folders are created empty and stay so, which leaves the shared folder as the only
// source of files. Arguments in extra go last.
std::vector<std::string> kitpress_args(const GeneratedBuild& b, const fs::path& shared, const fs::path& out,
                                       const std::vector<std::string>& extra = {}) {
    std::vector<std::string> a = {kitpress_path(), "--shared", shared.string(), "--windows-overlay",
                                  (b.root / "windows").string(), "--macos-overlay", (b.root / "macos").string(),
                                  "--output", out.string(), "--version", "bench", "--chunk-store-base",
                                  "https://cdn/", "--sign-key", (b.root / "key").string()};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
}

void Pack_GeneratedBuild(benchmark::State& state) {
    const auto& b = generated_build();
    double cold = 0, warm = 0;
    long peak = 0;
    for (auto _ : state) {
        const fs::path out = b.root / "out";
        // Output and hash cache are both removed, so the first run starts from nothing; the second
        // finds what the first left and is the warm one.
        fs::remove_all(out);
        fs::remove(b.root / "cache.json");
        const std::vector<std::string> cache = {"--hash-cache", (b.root / "cache.json").string()};
        Run first = spawn_and_wait(kitpress_args(b, b.root / "shared", out, cache));
        Run second = spawn_and_wait(kitpress_args(b, b.root / "shared", out, cache));
        if (first.status != 0 || second.status != 0) {
            state.SkipWithError("kitpress failed");
            return;
        }
        cold += first.seconds;
        warm += second.seconds;
        // Only the cold runs count towards the peak.
        peak = std::max(peak, first.peak_rss_kib);
        // The reported time is that of the cold run; the warm one shows up only in its counter.
        state.SetIterationTime(first.seconds);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["cold_MB/s"] = static_cast<double>(b.bytes) / 1e6 / (cold / n);
    state.counters["warm_s"] = warm / n;
    state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
    state.counters["build_MB"] = static_cast<double>(b.bytes) / 1e6;
}
// The time is spent in child processes, so it is set by hand from the measured seconds. Two
// iterations are fixed because each one packs the whole build twice.
BENCHMARK(Pack_GeneratedBuild)->UseManualTime()->Iterations(2)->Unit(benchmark::kSecond);

// One 256 MiB file: kitpress reading and chunking it (the store already holds every chunk, so nothing is
// written) against b3sum hashing it once, in the same run.
void Pack_LargeFileVsB3sum(benchmark::State& state) {
    const auto& b = generated_build();
    const fs::path out = b.root / "out-single";
    fs::remove_all(out);
    // This run is not timed; it fills the store which the warm runs below then find complete.
    if (spawn_and_wait(kitpress_args(b, b.root / "single", out)).status != 0) {
        state.SkipWithError("kitpress failed");
        return;
    }
    double ours = 0, theirs = 0, cold = 0;
    for (auto _ : state) {
        Run warm = spawn_and_wait(kitpress_args(b, b.root / "single", out));
        Run b3 = spawn_and_wait({"/usr/bin/b3sum", "--no-mmap", "--num-threads", "1", b.large_file.string()});
        // Emptied before each run, so that this third measurement includes writing all chunks.
        fs::remove_all(b.root / "out-cold");
        Run fresh = spawn_and_wait(kitpress_args(b, b.root / "single", b.root / "out-cold"));
        if (warm.status != 0 || b3.status != 0 || fresh.status != 0) {
            state.SkipWithError("a program failed");
            return;
        }
        ours += warm.seconds;
        theirs += b3.seconds;
        cold += fresh.seconds;
        state.SetIterationTime(warm.seconds);
    }
    // In units of 10^6 bytes: 256 MiB is 268.4 MB, so an average of 0.5 s would show as about 537
    // MB/s.
    const double size_mb = static_cast<double>(fs::file_size(b.large_file)) / 1e6;
    const double n = static_cast<double>(state.iterations());
    state.counters["kitpress_MB/s"] = size_mb / (ours / n);
    state.counters["b3sum_MB/s"] = size_mb / (theirs / n);
    // Both sums cover the same number of runs, so their ratio equals the ratio of the averages.
    state.counters["ratio_vs_b3sum"] = ours / theirs;
    state.counters["cold_with_writes_MB/s"] = size_mb / (cold / n);
}
BENCHMARK(Pack_LargeFileVsB3sum)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
