#include "launcher/logging/plain_copy.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <system_error>

namespace velmar::log {

PlainCopy::PlainCopy(std::size_t capacity_bytes) : capacity_(capacity_bytes) {
    struct stat st {};
    if (::fstat(STDOUT_FILENO, &st) != 0) {
        gone_ = true;  // closed
        return;
    }
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
        fd_ = STDOUT_FILENO;
    } else if (S_ISSOCK(st.st_mode)) {
        fd_ = STDOUT_FILENO;
        sends_ = true;
    } else {
        // A pipe or a terminal: opened again for a description of our own, so that its writes may be
        // non-blocking without touching the one the program shares with its parent (a shell's terminal).
        const int fd = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) {
            fd_ = fd;
            own_fd_ = true;
        } else if (errno == ENXIO) {
            gone_ = true;  // a pipe whose reader has gone
            return;
        } else {
            fd_ = STDOUT_FILENO;
            wait_first_ = true;
        }
    }
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        gone_ = true;
    }
}

PlainCopy::~PlainCopy() {
    stop("");
    if (own_fd_) ::close(fd_);
    if (wake_ >= 0) ::close(wake_);
}

void PlainCopy::note_drops(const std::string& now) {
    std::string note = now + "  WARN velmar_launcher_lib::logging: " + std::to_string(unnoted_) +
                       " log lines were not written to standard output: it did not take them in time\n";
    unnoted_ = 0;
    queued_bytes_ += note.size();
    queue_.push_back(std::move(note));
}

void PlainCopy::push(std::string line, const std::string& now) {
    std::lock_guard lk(m_);
    if (gone_ || stopping_) return;
    if (!queue_.empty() && queued_bytes_ + line.size() > capacity_) {
        ++dropped_;
        ++unnoted_;
        return;
    }
    if (unnoted_) note_drops(now);
    queued_bytes_ += line.size();
    queue_.push_back(std::move(line));
    work_.notify_one();
}

void PlainCopy::flush() {
    std::unique_lock lk(m_);
    idle_.wait(lk, [&] { return gone_ || waiting_ || (queue_.empty() && !busy_); });
}

void PlainCopy::stop(const std::string& now) {
    {
        std::lock_guard lk(m_);
        if (stopping_) return;
        if (unnoted_ && !gone_) note_drops(now);
        stopping_ = true;
    }
    work_.notify_all();
    if (wake_ >= 0) {
        const std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    std::lock_guard lk(m_);
    queue_.clear();
    queued_bytes_ = 0;
    idle_.notify_all();
}

std::size_t PlainCopy::dropped() const {
    std::lock_guard lk(m_);
    return dropped_;
}

bool PlainCopy::wait_writable() {
    std::unique_lock lk(m_);
    waiting_ = true;
    idle_.notify_all();
    for (;;) {
        // Stopping, the output gets one look: what it takes at once is written, the rest dropped.
        const int timeout = stopping_ ? 0 : (wake_ >= 0 ? -1 : 200);
        lk.unlock();
        pollfd fds[2] = {{fd_, POLLOUT, 0}, {wake_, POLLIN, 0}};
        const int r = ::poll(fds, wake_ >= 0 ? 2 : 1, timeout);
        lk.lock();
        if (r < 0 && errno == EINTR) continue;
        if (r > 0 && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL))) break;  // the write tells which
        if (r < 0 || timeout == 0) {
            waiting_ = false;
            return false;
        }
        if (wake_ >= 0 && (fds[1].revents & POLLIN)) {
            std::uint64_t n = 0;
            (void)!::read(wake_, &n, sizeof n);
        }
    }
    waiting_ = false;
    return true;
}

PlainCopy::Outcome PlainCopy::write_out(const std::string& chunk) {
    const char* p = chunk.data();
    std::size_t left = chunk.size();
    if (wait_first_ && !wait_writable()) return Outcome::stopped;
    while (left > 0) {
        const ssize_t n = sends_ ? ::send(fd_, p, left, MSG_DONTWAIT | MSG_NOSIGNAL) : ::write(fd_, p, left);
        if (n > 0) {
            p += n;
            left -= static_cast<std::size_t>(n);
            if (left > 0 && wait_first_ && !wait_writable()) return Outcome::stopped;
            continue;
        }
        if (n == 0) return Outcome::gone;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!wait_writable()) return Outcome::stopped;
            continue;
        }
        // A reader that closed its end, and every other failure: the output is gone for good. The
        // SIGPIPE of a pipe write is held by this thread's mask; it is taken off so that it never lands.
        if (errno == EPIPE) {
            sigset_t pipe_set;
            sigemptyset(&pipe_set);
            sigaddset(&pipe_set, SIGPIPE);
            const timespec none{0, 0};
            while (::sigtimedwait(&pipe_set, nullptr, &none) == SIGPIPE) {
            }
        }
        return Outcome::gone;
    }
    return Outcome::written;
}

void PlainCopy::run() {
    // A write to a pipe whose reader has gone raises SIGPIPE in the writing thread: held back here, the
    // write fails with EPIPE instead, whatever the program does with the signal.
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);

    std::deque<std::string> batch;
    std::string chunk;
    std::unique_lock lk(m_);
    for (;;) {
        work_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) break;  // stopping, and everything is written
        batch.swap(queue_);
        queued_bytes_ = 0;
        busy_ = true;
        lk.unlock();
        // Whole lines in pieces of at most PIPE_BUF bytes, which a pipe takes whole or not at all: what a
        // reader finds after a gap ends with a whole line.
        Outcome outcome = Outcome::written;
        for (std::size_t i = 0; i < batch.size() && outcome == Outcome::written;) {
            chunk.clear();
            do {
                chunk += batch[i++];
            } while (i < batch.size() && chunk.size() + batch[i].size() <= PIPE_BUF);
            outcome = write_out(chunk);
        }
        batch.clear();
        lk.lock();
        busy_ = false;
        if (outcome == Outcome::gone) gone_ = true;
        if (outcome != Outcome::written) {
            queue_.clear();
            queued_bytes_ = 0;
            unnoted_ = 0;
        }
        idle_.notify_all();
        if (outcome != Outcome::written) break;
    }
    busy_ = false;
    idle_.notify_all();
}

}  // namespace velmar::log
