#pragma once
// Starting an outside program (the game client, the system's opener) and waiting for its end. The
// program is started directly from an argument vector, never through a shell; it inherits the launcher's
// environment and standard streams and nothing else, and it is never killed when the launcher lets go of it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "common/error.hpp"
#include "launcher/platform/peer.hpp"

namespace velmar::platform {

struct ProcessSpec {
    std::filesystem::path program;
    std::vector<std::string> args;       // without the program itself
    std::filesystem::path working_dir;   // empty: the launcher's own
};

// A started child. Move-only; dropping it neither waits for nor kills the process.
class ChildProcess {
public:
    ChildProcess() = default;
    explicit ChildProcess(ProcessId pid) : pid_(pid) {}
    ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = 0; }
    ChildProcess& operator=(ChildProcess&& other) noexcept {
        pid_ = other.pid_;
        other.pid_ = 0;
        return *this;
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // None when the system gave no id (or the child was already waited for).
    std::optional<ProcessId> id() const { return pid_ > 0 ? std::optional<ProcessId>(pid_) : std::nullopt; }

    // Blocks until the child exits and reaps it. The exit code as the child gave it (0..255), or
    // 128 + the signal number when a signal ended it, as shells report it.
    Result<std::int32_t> wait();

private:
    ProcessId pid_ = 0;
};

// Starts the program with the arguments in the working folder. The child gets the standard streams and
// no other descriptor, every signal at its default action and none blocked. The error is the system's
// reason.
Result<ChildProcess> spawn_process(const ProcessSpec& spec);

// A descriptor that becomes readable once the child has ended (close-on-exec; the caller closes it), or
// -1 where the system has none.
int open_exit_descriptor(const ChildProcess& child);

// Replaces this process with the program (args[0] included), handing it what spawn_process hands a
// child: the standard streams only, default signal actions, an empty mask. Returns only when the exec
// failed, with the system's reason.
Error replace_process(const std::string& program, const std::vector<std::string>& args);

// Waits for the child's exit without holding a worker thread: a process descriptor polled on the
// executor where the system has one, else a wait on the blocking pool.
asio::awaitable<Result<std::int32_t>> wait_for_exit(ChildProcess& child, asio::any_io_executor blocking);

}  // namespace velmar::platform
