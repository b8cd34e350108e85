// Standard error taken over by its writer: whatever writes there (through number 2 or the writer itself)
// never waits for a reader that does not read (a full pipe, a terminal paused with Ctrl-S), the lines
// that fit wait for it, and those that do not are counted in a note.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <regex>
#include <string>

#include "launcher/logging/plain_copy.hpp"

namespace velmar::log {
namespace {

// Reads until out ends with `until` (or, when empty, until the end of the output), each read within the
// limit; false when one did not come in time.
bool read_until(int fd, std::string& out, const std::string& until, int limit_ms) {
    char buf[65536];
    while (until.empty() || !out.ends_with(until)) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, limit_ms) <= 0) return false;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno == EIO)) return until.empty();  // EIO: a terminal's last writer went
        if (n < 0) return false;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

[[noreturn]] void child(int err_fd, int told_fd, int go_fd) {
    ::dup2(err_fd, STDERR_FILENO);
    take_over_standard_error();
    // Three times what the writer keeps waiting for its reader, through number 2 as the web engine writes.
    const std::string filler(1000, 'x');
    for (int i = 0; i < 3000; ++i) std::fprintf(stderr, "early %d %s\n", i, filler.c_str());
    write_standard_error("from the writer\n");
    if (::write(told_fd, "w", 1) != 1) std::_Exit(2);
    char go = 0;
    if (::read(go_fd, &go, 1) != 1) std::_Exit(3);
    // Once the reader reads again, a line finds room behind those that waited; until it has seen one,
    // another follows now and then (a line written while they still fill the writer is dropped).
    for (;;) {
        std::fprintf(stderr, "after\n");
        flush_standard_error();
        pollfd p{go_fd, POLLIN, 0};
        if (::poll(&p, 1, 20) == 1) break;
    }
    std::_Exit(0);
}

// What came through: the filler first, then whole lines only, the earlier in their order, each line
// either there or counted in a note, and the lines written once the reader was back.
void expect_lines_kept_or_counted(const std::string& out, std::size_t filled) {
    ASSERT_GE(out.size(), filled);
    ASSERT_EQ(out.substr(0, filled), std::string(filled, 'f'));
    const std::string lines = out.substr(filled);
    const std::regex early("early (\\d+) x{1000}"), note("velmar-launcher: (\\d+) lines were not written to standard "
                                                         "error: it did not take them in time");
    int next = 0;
    std::size_t early_seen = 0, writer_seen = 0, noted = 0, afters = 0;
    std::string last;
    for (std::size_t at = 0, nl; (nl = lines.find('\n', at)) != std::string::npos; at = nl + 1) {
        last = lines.substr(at, nl - at);
        std::smatch m;
        if (std::regex_match(last, m, early)) {
            EXPECT_EQ(afters, 0u) << "every earlier line before the first later one";
            EXPECT_GE(std::stoi(m[1]), next) << "in order";
            next = std::stoi(m[1]) + 1;
            ++early_seen;
        } else if (std::regex_match(last, m, note)) {
            // Those dropped before the first "after"; later ones can only be of "after" lines.
            if (afters == 0) noted += std::stoul(m[1]);
        } else if (last == "from the writer") {
            ++writer_seen;
        } else {
            EXPECT_EQ(last, "after") << "a whole line, ours";
            ++afters;
        }
    }
    EXPECT_GT(afters, 0u);
    EXPECT_GT(early_seen, 0u) << "the lines that fit waited for the reader";
    EXPECT_GT(noted, 0u);
    // The first notes may also count an "after" that came while the writer was still full.
    EXPECT_GE(early_seen + writer_seen + noted, 3001u) << "every line either written or counted";
}

// What the child's standard error is, and how the test reads it.
struct Output {
    int child_end = -1;  // the child's standard error
    int read_end = -1;
    std::size_t filled = 0;  // bytes written before the child, to make it full
    int paused = -1;         // a terminal stopped as by Ctrl-S, started again by resume()
    void resume() {
        if (paused >= 0) ::tcflow(paused, TCOON);
    }
};

Output full_pipe() {
    int p[2];
    if (::pipe(p) != 0) return {};
    Output o{p[1], p[0]};
    const int flags = ::fcntl(p[1], F_GETFL);
    ::fcntl(p[1], F_SETFL, flags | O_NONBLOCK);
    const std::string chunk(4096, 'f');
    for (ssize_t n; (n = ::write(p[1], chunk.data(), chunk.size())) > 0;) o.filled += static_cast<std::size_t>(n);
    ::fcntl(p[1], F_SETFL, flags);
    return o;
}

Output paused_terminal() {
    int master = -1, terminal = -1;
    if (::openpty(&master, &terminal, nullptr, nullptr, nullptr) != 0) return {};
    termios raw {};
    ::tcgetattr(terminal, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(terminal, TCSANOW, &raw);
    ::tcflow(terminal, TCOOFF);
    return Output{terminal, master, 0, terminal};
}

TEST(StandardError, NeverWaitsForItsReaderAndNotesWhatItDropped) {
    for (const auto& [name, make] : {std::pair{"a full pipe", &full_pipe}, std::pair{"a paused terminal", &paused_terminal}}) {
        SCOPED_TRACE(name);
        Output o = make();
        ASSERT_GE(o.read_end, 0);
        int told[2], go[2];
        ASSERT_EQ(::pipe(told), 0);
        ASSERT_EQ(::pipe(go), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(o.read_end);
            child(o.child_end, told[1], go[0]);
        }
        ::close(told[1]);
        ::close(go[0]);
        pollfd p{told[0], POLLIN, 0};
        const bool wrote = ::poll(&p, 1, 60000) == 1;
        if (!wrote) ::kill(pid, SIGKILL);
        EXPECT_TRUE(wrote) << "the writes to standard error waited for its reader";
        o.resume();
        ::close(o.child_end);
        EXPECT_EQ(::write(go[1], "g", 1), 1);
        std::string out;
        EXPECT_TRUE(read_until(o.read_end, out, "after\n", 60000));
        EXPECT_EQ(::write(go[1], "e", 1), 1);
        EXPECT_TRUE(read_until(o.read_end, out, "", 60000));
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        for (int fd : {o.read_end, told[0], go[1]}) ::close(fd);
        expect_lines_kept_or_counted(out, o.filled);
    }
}

}  // namespace
}  // namespace velmar::log
