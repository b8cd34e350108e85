// The logging hot path: an event below the filter, and one formatted and queued.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "launcher/logging/log.hpp"

namespace {

// Logging is set up on the first call and the same guard is returned from then on, so each
// benchmark can ask for it whatever order they run in. The "info" filter is what makes the debug
// event below a dropped one.
velmar::log::LogGuard& guard() {
    static velmar::log::LogGuard g = [] {
        velmar::log::LogOptions o;
        o.dir = std::filesystem::temp_directory_path() / "velmar-logging-bench";
        o.filter = velmar::log::parse_filter("info").value();
        o.stdout_copy = false;
        return velmar::log::init_logging(std::move(o));
    }();
    return g;
}

void BM_FilteredOut(benchmark::State& state) {
    guard();
    for (auto _ : state)
        velmar::log::debug("velmar_launcher_lib::game::download", "chunk written", nullptr);
}
BENCHMARK(BM_FilteredOut);

void BM_EventWritten(benchmark::State& state) {
    guard();
    // Counted up so that no two events are alike.
    int n = 0;
    for (auto _ : state)
        velmar::log::info("velmar_launcher_lib::game::download", "object downloaded",
                          {{"target", "download"}, {"attempt", ++n}, {"bytes", 1048576}});
    // Comes after the timed loop, so flushing does not count towards the cost of an event.
    guard().flush();
}
BENCHMARK(BM_EventWritten);

void BM_RedactReply(benchmark::State& state) {
    // Parsed once up front; only the redaction is timed.
    auto body = nlohmann::json::parse(
        R"({"accessToken":"a","refreshToken":"r","accessExpiresAt":"2025-01-01T00:00:00Z","user":{"id":1,"login":"bob","nickname":"Bob","role":0,"email":"bob@example.org"}})");
    for (auto _ : state) benchmark::DoNotOptimize(velmar::log::redact_value(body));
}
BENCHMARK(BM_RedactReply);

}  // namespace
