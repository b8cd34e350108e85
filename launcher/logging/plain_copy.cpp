#include "launcher/logging/plain_copy.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "launcher/platform/process_streams.hpp"

namespace velmar::log {

PlainCopy::PlainCopy(std::size_t capacity_bytes, Stream stream, int fd)
    : capacity_(capacity_bytes), stream_(stream) {
    const int target = fd >= 0 ? fd : (stream == Stream::output ? STDOUT_FILENO : STDERR_FILENO);
    struct stat st {};
    if (::fstat(target, &st) != 0) {
        gone_ = true;  // closed
        return;
    }
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
        fd_ = target;
    } else if (S_ISSOCK(st.st_mode)) {
        fd_ = target;
        sends_ = true;
    } else {
        // A pipe or a terminal: opened again for a description of our own, so that its writes may be
        // non-blocking without touching the one the program shares with its parent (a shell's terminal).
        const std::string path = "/proc/self/fd/" + std::to_string(target);
        const int own = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (own >= 0) {
            fd_ = own;
            own_fd_ = true;
        } else if (errno == ENXIO) {
            gone_ = true;  // a pipe whose reader has gone
            return;
        } else {
            fd_ = target;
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
    // In the stream's own form: a plain log line on standard output; on standard error, where the lines
    // carry no time, a line naming the program.
    std::string note = stream_ == Stream::output
                           ? now + "  WARN velmar_launcher_lib::logging: " + std::to_string(unnoted_) +
                                 " log lines were not written to standard output: it did not take them in time\n"
                           : "velmar-launcher: " + std::to_string(unnoted_) +
                                 " lines were not written to standard error: it did not take them in time\n";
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

// ---- standard error ------------------------------------------------------------------------------

namespace {

constexpr std::size_t kStandardErrorCapacity = 1 << 20;
// A line that never ends is handed on in pieces of this size.
constexpr std::size_t kLongestPiece = 16 * 1024;

class StandardError {
public:
    StandardError() {
        struct stat st {};
        const bool open = ::fstat(STDERR_FILENO, &st) == 0;
        const bool can_wait = open && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) ||
                                       (S_ISCHR(st.st_mode) && ::isatty(STDERR_FILENO)));
        int relay[2] = {-1, -1};
        if (can_wait) kept_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (kept_ >= 0 && ::pipe2(relay, O_CLOEXEC) != 0) relay[0] = relay[1] = -1;
        if (relay[0] < 0) {
            if (kept_ >= 0) ::close(kept_);
            kept_ = -1;
            copy_ = std::make_unique<PlainCopy>(kStandardErrorCapacity, PlainCopy::Stream::error);
            return;
        }
        copy_ = std::make_unique<PlainCopy>(kStandardErrorCapacity, PlainCopy::Stream::error, kept_);
        // Room for a burst: a writer would wait only once this much is unread.
        (void)::fcntl(relay[1], F_SETPIPE_SZ, 1 << 20);
        (void)::fcntl(relay[0], F_SETFL, ::fcntl(relay[0], F_GETFL) | O_NONBLOCK);
        if (::dup2(relay[1], STDERR_FILENO) < 0) {
            ::close(relay[0]);
            ::close(relay[1]);
            return;  // number 2 is as it was; the copy writes to the kept one
        }
        ::close(relay[1]);
        read_ = relay[0];
        platform::set_standard_error_for_children(kept_);
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            // No reader: number 2 goes back to what it was, rather than to a pipe that fills up.
            (void)::dup2(kept_, STDERR_FILENO);
            platform::set_standard_error_for_children(-1);
        }
    }

    void write(std::string text) { copy_->push(std::move(text), ""); }

    void flush() {
        {
            std::lock_guard lk(m_);
            drain();
        }
        copy_->flush();
    }

private:
    void run() {
        for (;;) {
            pollfd fd{read_, POLLIN, 0};
            if (::poll(&fd, 1, -1) < 0 && errno != EINTR) return;
            std::lock_guard lk(m_);
            if (!drain()) return;
        }
    }

    // Hands on every whole line the pipe holds now; false once no writer is left.
    bool drain() {
        if (read_ < 0) return false;
        char buf[16384];
        for (;;) {
            const ssize_t n = ::read(read_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return true;  // nothing more for now
            if (n == 0) {
                if (!partial_.empty()) copy_->push(std::exchange(partial_, {}), "");
                ::close(read_);
                read_ = -1;
                return false;
            }
            partial_.append(buf, static_cast<std::size_t>(n));
            std::size_t start = 0;
            for (std::size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1)
                copy_->push(partial_.substr(start, nl + 1 - start), "");
            partial_.erase(0, start);
            if (partial_.size() >= kLongestPiece) copy_->push(std::exchange(partial_, {}), "");
        }
    }

    int kept_ = -1;  // the standard error the program was given, when number 2 is the relay's
    int read_ = -1;
    std::unique_ptr<PlainCopy> copy_;
    std::mutex m_;
    std::string partial_;
    std::thread thread_;
};

std::atomic<StandardError*> g_standard_error{nullptr};

// Never destroyed: its thread reads for as long as the process runs.
StandardError& standard_error() {
    static StandardError* one = [] {
        auto* made = new StandardError();
        g_standard_error.store(made);
        return made;
    }();
    return *one;
}

}  // namespace

void take_over_standard_error() { (void)standard_error(); }

void write_standard_error(std::string text) { standard_error().write(std::move(text)); }

void flush_standard_error() {
    if (StandardError* one = g_standard_error.load()) one->flush();
}

}  // namespace velmar::log
