#include "launcher/platform/process_streams.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace velmar::platform {

namespace {
std::atomic<int> g_child_stderr{-1};
}  // namespace

void prepare_standard_streams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number: this one, since those below it are open by now.
        const int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd >= 0 && null_fd != fd) ::close(null_fd);
    }
    std::signal(SIGPIPE, SIG_IGN);
}

void set_standard_error_for_children(int fd) { g_child_stderr.store(fd); }

int standard_error_for_children() { return g_child_stderr.load(); }

}  // namespace velmar::platform
