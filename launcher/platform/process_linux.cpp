#include "launcher/platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <asio/co_spawn.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>

#include "launcher/platform/environment.hpp"
#include "launcher/platform/process_streams.hpp"

namespace velmar::platform {

namespace {

Error errno_error(int err) { return Error(std::system_category().message(err)); }

// Every descriptor from first on closes on exec: one left open would keep, in the new program, what the
// old one held (the web engine's helpers end only when their control socket closes; files stay open).
void close_on_exec_from(int first) {
#ifdef CLOSE_RANGE_CLOEXEC
    if (::close_range(static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
    DIR* fds = ::opendir("/proc/self/fd");
    if (!fds) return;
    while (dirent* e = ::readdir(fds)) {
        char* end = nullptr;
        const long fd = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || fd < first || fd == ::dirfd(fds)) continue;
        const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
    ::closedir(fds);
}

// glibc keeps the real-time signals below SIGRTMIN (32 and 33) for itself: sigfillset leaves them out,
// and its posix_spawn sets those this process handles to ignored in the child, so that an exec'd program
// would start with them ignored. Named in the set directly, they get their default action too.
void add_reserved_signals(sigset_t& set) {
    constexpr unsigned kBits = 8 * sizeof(set.__val[0]);
    for (int sig = __SIGRTMIN; sig < SIGRTMIN; ++sig) {
        const auto bit = static_cast<unsigned>(sig - 1);
        set.__val[bit / kBits] |= 1UL << (bit % kBits);
    }
}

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
    // Standard error as the launcher was given it, not the pipe of its own writer.
    if (const int kept = standard_error_for_children(); kept >= 0) {
        if (int e = ::posix_spawn_file_actions_adddup2(&actions, kept, STDERR_FILENO); e != 0) return errno_error(e);
    }
    // The standard streams and nothing else: a socket or file that is not close-on-exec (a library's,
    // or one opened by another thread a moment ago) would outlive the launcher in the child.
    if (int e = ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1); e != 0) return errno_error(e);

    // The signal state of a fresh program: the launcher ignores SIGPIPE, and the thread that starts the
    // child may block signals (a GLib or worker thread blocks most), both of which exec would keep.
    posix_spawnattr_t attr;
    if (int e = ::posix_spawnattr_init(&attr); e != 0) return errno_error(e);
    struct AttrGuard {
        posix_spawnattr_t* a;
        ~AttrGuard() { ::posix_spawnattr_destroy(a); }
    } attr_guard{&attr};
    sigset_t every, none;
    sigfillset(&every);
    add_reserved_signals(every);
    sigemptyset(&none);
    if (int e = ::posix_spawnattr_setsigdefault(&attr, &every); e != 0) return errno_error(e);
    if (int e = ::posix_spawnattr_setsigmask(&attr, &none); e != 0) return errno_error(e);
    if (int e = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK); e != 0)
        return errno_error(e);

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
    if (int e = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data()); e != 0)
        return errno_error(e);
    return ChildProcess(pid);
}

int open_exit_descriptor(const ChildProcess& child) {
    auto pid = child.id();
    if (!pid) return -1;
    // A process descriptor is close-on-exec from the start.
    return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(*pid), 0));
}

Error replace_process(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (const int kept = standard_error_for_children(); kept >= 0) (void)::dup2(kept, STDERR_FILENO);
    close_on_exec_from(STDERR_FILENO + 1);
    // The mask first, so that a signal held back meanwhile is taken under the action it was sent for.
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    // exec resets the signals that have a handler, never those ignored (SIGPIPE here).
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction now {};
        if (::sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) ::signal(sig, SIG_DFL);
    }
    ::execv(program.c_str(), argv.data());
    return errno_error(errno);
}

asio::awaitable<Result<std::int32_t>> wait_for_exit(ChildProcess& child, asio::any_io_executor blocking) {
    auto pid = child.id();
    if (!pid) co_return Result<std::int32_t>(Error("no child process to wait for"));
    int fd = open_exit_descriptor(child);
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
