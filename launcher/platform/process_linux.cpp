#include "launcher/platform/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <asio/co_spawn.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>

#include "launcher/platform/environment.hpp"

namespace velmar::platform {

namespace {

Error errno_error(int err) { return Error(std::system_category().message(err)); }

std::int32_t exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return status;
}

}  // namespace

Result<std::int32_t> ChildProcess::wait() {
    if (pid_ <= 0) return Error("no child process to wait for");
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(static_cast<pid_t>(pid_), &status, 0);
        if (r >= 0) break;
        if (errno == EINTR) continue;
        return errno_error(errno);
    }
    pid_ = 0;
    return exit_code_of(status);
}

Result<ChildProcess> spawn_process(const ProcessSpec& spec) {
    posix_spawn_file_actions_t actions;
    if (int e = ::posix_spawn_file_actions_init(&actions); e != 0) return errno_error(e);
    struct ActionsGuard {
        posix_spawn_file_actions_t* a;
        ~ActionsGuard() { ::posix_spawn_file_actions_destroy(a); }
    } guard{&actions};
    if (!spec.working_dir.empty()) {
        if (int e = ::posix_spawn_file_actions_addchdir_np(&actions, spec.working_dir.c_str()); e != 0)
            return errno_error(e);
    }

    const std::string program = spec.program.string();
    std::vector<char*> argv;
    argv.reserve(spec.args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // The launcher's exported values reach the child through its environment, never through ours.
    const std::vector<std::string> env = child_environment();
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = 0;
    // posix_spawn, not posix_spawnp: the program is a path, never looked up on PATH.
    if (int e = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()); e != 0)
        return errno_error(e);
    return ChildProcess(pid);
}

asio::awaitable<Result<std::int32_t>> wait_for_exit(ChildProcess& child, asio::any_io_executor blocking) {
    auto pid = child.id();
    if (!pid) co_return Result<std::int32_t>(Error("no child process to wait for"));
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(*pid), 0));
    if (fd >= 0) {
        auto exec = co_await asio::this_coro::executor;
        asio::posix::stream_descriptor descriptor(exec, fd);
        // The descriptor becomes readable once the process has ended.
        auto [ec] = co_await descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                                   asio::experimental::as_tuple(asio::use_awaitable));
        descriptor.close();
        if (!ec) co_return child.wait();
    }
    // No process descriptor: the blocking wait runs on the blocking pool, and this coroutine resumes on
    // its own executor once it has ended.
    auto wait = [&child]() -> asio::awaitable<Result<std::int32_t>> { co_return child.wait(); };
    co_return co_await asio::co_spawn(blocking, wait, asio::use_awaitable);
}

}  // namespace velmar::platform
