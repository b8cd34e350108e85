/*
 * Gives the packer's tests a small build to pack and a way to run the packer on it. A test makes
 * the folders and key with `make_build_dirs`, adds source files, passes `Build::args` to
 * `run_process`, and reads the outcome from the result and from `list_files` on the output.
 * Running is synchronous: both streams are read to their end before the exit status is collected.
 */
#pragma once
// Helpers for the packer's tests: running programs as subprocesses and small builds to pack.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/foundation_fixtures.hpp"

extern char** environ;

namespace packer_test {

namespace fs = std::filesystem;

using velmar::testing::pseudo_random_bytes;
using velmar::testing::read_file;
using velmar::testing::TempDir;
using velmar::testing::write_file;

struct ProcessResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs argv[0] (a path) with the arguments, in cwd when given; captures both streams.
inline ProcessResult run_process(const std::vector<std::string>& argv, const fs::path& cwd = {}) {
    // Index 0 of a pipe is the end the parent reads, index 1 the end the child writes.
    int out_pipe[2], err_pipe[2];
    if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
    posix_spawn_file_actions_addclose(&actions, err_pipe[0]);
    // Input is empty, so a program that reads it sees end of file instead of waiting on the
    // terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::string cwd_text = cwd.string();
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd_text.c_str());
    // The pointers borrow the strings of `argv`, which must hold at least the program's path; the
    // list ends with a null pointer as exec requires.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    // The parent gives up its own write ends after the spawn; while it held them, the reads below
    // would not reach end of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    ProcessResult result;
    if (rc != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        result.err = "spawn failed";
        return result;
    }
    // Both pipes are watched together: reading one to its end first could hang once the child
    // fills the other and blocks.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    while (open_count > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int k = 0; k < 2; ++k) {
            // A hang-up counts as readable, since the read that returns 0 is what closes the
            // stream.
            if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[k]->append(buf, static_cast<std::size_t>(n));
            } else {
                ::close(fds[k].fd);
                // `poll` skips negative descriptors, so a finished stream no longer wakes the
                // loop.
                fds[k].fd = -1;
                --open_count;
            }
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal gives -1, as a failed spawn does; only the latter sets `err` to
    // "spawn failed".
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

inline std::string kitpress_binary() { return std::string(VELMAR_BINARY_DIR) + "/bin/kitpress"; }

// RFC 8032 test 1 seed and its public key.
inline constexpr const char* kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
inline constexpr const char* kPublicHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// A small build: shared files, a Windows overlay and a macOS overlay, plus a key file.
struct Build {
    fs::path shared, windows, macos, output, key;
    std::vector<std::string> args(const std::string& version = "1.0.0") const {
        return {kitpress_binary(),   "--shared",       shared.string(), "--windows-overlay",  windows.string(),
                "--macos-overlay",   macos.string(),   "--output",      output.string(),      "--version",
                version,             "--chunk-store-base", "https://cdn.example/live/", "--sign-key", key.string()};
    }
};

// The output folder is named but not created; the values follow the field order of `Build`.
inline Build make_build_dirs(const fs::path& root) {
    Build b{root / "shared", root / "windows", root / "macos", root / "out", root / "sign.key"};
    fs::create_directories(b.shared);
    fs::create_directories(b.windows);
    fs::create_directories(b.macos);
    write_file(b.key, std::string(kSeedHex) + "\n");
    return b;
}

// Every regular file below a folder, as paths relative to it.
inline std::vector<std::string> list_files(const fs::path& root) {
    std::vector<std::string> out;
    // A folder that was not created lists as empty instead of throwing.
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root).string());
    }
    // Directory iteration has no set order; sorting lets tests compare with a fixed list.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace packer_test
