#pragma once
// Test helpers of every test program: temporary folders, files, scoped environment variables, waits on
// a condition and a capture of the process log.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "launcher/logging/log.hpp"

namespace velmar::testing {

// A fresh folder under the system temporary folder, removed at the end with everything in it (also
// what a test made read-only).
class TempDir {
public:
    TempDir();
    // The same in another folder (one on another file system).
    explicit TempDir(const std::filesystem::path& under);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Sets (or unsets, with nullopt) an environment variable for the scope, then restores it.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

std::optional<std::string> get_env(const char* name);
// The file's bytes ("" when it cannot be read).
std::string read_file(const std::filesystem::path& path);
// Writes the bytes over the file, making its folders first.
void write_file(const std::filesystem::path& path, std::string_view data);
// Deterministic bytes of a given size (different seeds give different contents).
std::string pseudo_random_bytes(std::size_t size, std::uint64_t seed);
// A process id no process has: the largest one the system hands out, plus one.
long unused_pid();
// The JSON lines of every file in a log folder, the files in name order (so the older day first).
std::vector<nlohmann::json> log_lines_in(const std::filesystem::path& dir);
// Runs the shell command; throws with the command when it fails.
void run_or_throw(const std::string& command);
// The path in single quotes, for a shell command.
std::string shell_quote(const std::filesystem::path& path);

// Waits until pred() holds, calling pump() between checks; false once the limit has passed. The limit
// only turns a fault into a failure instead of a hang: a test never relies on it.
template <class Pred, class Pump>
bool eventually(Pred&& pred, std::chrono::milliseconds limit, Pump&& pump) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        pump();
    }
    return true;
}
template <class Pred>
bool eventually(Pred&& pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return eventually(pred, limit, [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); });
}

// The process log, written to a temporary folder by the real logger (installed once per program, at
// debug level). lines() returns the JSON lines written since the capture was made, down to the level
// it was made with.
class LogCapture {
public:
    explicit LogCapture(log::Level most_verbose = log::Level::Debug);
    std::vector<nlohmann::json> lines() const;
    // Lines whose fields.message equals the text.
    std::vector<nlohmann::json> with_message(const std::string& message) const;

private:
    std::size_t start_ = 0;
    log::Level most_verbose_;
};

}  // namespace velmar::testing
