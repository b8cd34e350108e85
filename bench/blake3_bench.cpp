/*
 * Measures the one-shot BLAKE3 digest over a buffer of one repeated byte at 4 KiB, 1 MiB and 16
 * MiB, reporting bytes per second.
 */
#include <benchmark/benchmark.h>

#include <vector>

#include "common/hash.hpp"

static void BM_Blake3(benchmark::State& state) {
    std::vector<unsigned char> data(static_cast<std::size_t>(state.range(0)), 0x5a);
    for (auto _ : state) {
        auto d = velmar::blake3_digest(data.data(), data.size());
        benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Blake3)->Arg(4 << 10)->Arg(1 << 20)->Arg(16 << 20);
