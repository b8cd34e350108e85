#pragma once
// hash_file on the blocking pool, for tasks that must not stall a worker thread while a file is read.

#include <exception>
#include <filesystem>
#include <string>

#include "common/hash.hpp"
#include "launcher/runtime/runtime.hpp"

namespace velmar::game {

// Runs hash_file once on the blocking pool; a task that does not complete comes back as an error.
inline asio::awaitable<Result<std::string>> hash_file_blocking(asio::any_io_executor blocking, std::filesystem::path path) {
    // A named job, not a temporary inside the co_await expression: g++ 12 may destroy such temporaries twice.
    auto job = [p = std::move(path)] { return hash_file(p); };
    try {
        auto result = co_await run_blocking(blocking, std::move(job));
        co_return result;
    } catch (const std::exception& e) {
        co_return Error(e.what()).context("hashing task failed");
    } catch (...) {
        co_return Error("unknown failure").context("hashing task failed");
    }
}

}  // namespace velmar::game
