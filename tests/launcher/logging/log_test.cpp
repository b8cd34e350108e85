/*
 * Checks the logger from the outside: a test starts it on a temporary folder with a clock of its
 * own, logs through the free functions, and compares the files, standard output or standard error
 * with the expected text. Lines wait in a bounded queue before they are written, so a file is read
 * after a flush or once the guard has gone, which is why guards sit in inner blocks. One logger
 * can be active per process, so a guard must end before the next start. Cases that exit or take
 * over a standard stream run in a child process. Filter parsing and redaction are tested as plain
 * functions.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "launcher/logging/log.hpp"
#include "launcher/logging/plain_copy.hpp"
#include "tests/support/foundation_fixtures.hpp"
#include "tests/support/special_files.hpp"

namespace velmar::log {
namespace {

namespace fs = std::filesystem;
using SysClock = std::chrono::system_clock;
using namespace std::chrono_literals;

// Builds a UTC time with the last argument in microseconds: at(2025, 3, 14, 9, 26, 53, 48213) is
// 2025-03-14T09:26:53.048213Z.
SysClock::time_point at(int y, unsigned mo, unsigned d, int h, int mi, int s, int us) {
    return SysClock::time_point(std::chrono::sys_days(std::chrono::year(y) / mo / d)) + std::chrono::hours(h) +
           std::chrono::minutes(mi) + std::chrono::seconds(s) + std::chrono::microseconds(us);
}

using velmar::testing::read_file;

// Line feeds are stripped, and a last piece without one still counts as a line. Use whole_lines
// where a torn end has to be noticed.
std::vector<std::string> lines_of(const fs::path& p) {
    std::vector<std::string> out;
    std::istringstream in(read_file(p));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override { now_.store(at(2025, 3, 14, 9, 26, 53, 48213).time_since_epoch().count()); }

    // Starts the logger with the file as its one output. With paused set, lines pile up in the
    // queue until resume_writer or the end of the guard, which makes counts of queued and dropped
    // lines exact.
    LogGuard start(const char* filter = "info", std::size_t capacity = 128'000, bool paused = false) {
        LogOptions o;
        o.dir = dir_ / "nested";  // created with its parents
        o.filter = parse_filter(filter).value();
        o.stdout_copy = false;
        o.queue_capacity = capacity;
        o.start_paused = paused;
        // The clock reads the fixture's member through this, so the guard must end before the
        // fixture does. The value is atomic because the logger may ask for the time on another
        // thread than the one that calls set_now.
        o.clock = [this] { return SysClock::time_point(SysClock::duration(now_.load())); };
        auto g = init_logging(std::move(o));
        EXPECT_TRUE(g.active());
        return g;
    }
    void set_now(SysClock::time_point t) { now_.store(t.time_since_epoch().count()); }
    fs::path file(const char* day) const { return dir_ / "nested" / (std::string("launcher.log.") + day); }

    // Has to be declared before dir_, which is initialised from it.
    velmar::testing::TempDir tmp_;
    const fs::path dir_ = tmp_ / "log";  // made by the logger
    std::atomic<SysClock::rep> now_{0};
};

TEST_F(LogTest, LineHasTheKeysInOrder) {
    {
        auto g = start();
        // The field named "target" stays inside "fields" and does not replace the module at the
        // end of the line, although both use the same key.
        info("velmar_launcher_lib::settings", "settings saved",
             {{"target", "settings"}, {"count", 3}, {"ok", true}, {"ratio", 0.5}, {"path", "C:\\x"}});
        warn("velmar_launcher_lib", "quote \" newline \n tab \t é", nullptr);
        // Two cases in one: the byte \xff is not valid UTF-8 and comes out as the replacement
        // character, bytes EF BF BD, and a field called "message" gives way to the message itself.
        error("velmar_launcher_lib::http", "bad bytes \xff here", {{"message", "ignored duplicate"}});
    }
    EXPECT_EQ(read_file(file("2025-03-14")),
              R"({"timestamp":"2025-03-14T09:26:53.048213Z","level":"INFO","fields":{"message":"settings saved","target":"settings","count":3,"ok":true,"ratio":0.5,"path":"C:\\x"},"target":"velmar_launcher_lib::settings"})"
              "\n"
              R"({"timestamp":"2025-03-14T09:26:53.048213Z","level":"WARN","fields":{"message":"quote \" newline \n tab \t é"},"target":"velmar_launcher_lib"})"
              "\n"
              R"({"timestamp":"2025-03-14T09:26:53.048213Z","level":"ERROR","fields":{"message":"bad bytes )"
              "\xEF\xBF\xBD"
              R"( here"},"target":"velmar_launcher_lib::http"})"
              "\n");
}

TEST_F(LogTest, TimestampIsFixedWidth) {
    {
        auto g = start();
        // The clock is moved after the start, so both the stamp and the name of the file have to
        // come from the time of the line and not from that of the start. Six microseconds must be
        // padded to .000006.
        set_now(at(2026, 1, 2, 3, 4, 5, 6));
        info("m", "x");
    }
    auto line = nlohmann::json::parse(lines_of(file("2026-01-02")).at(0));
    EXPECT_EQ(line["timestamp"], "2026-01-02T03:04:05.000006Z");
}

TEST_F(LogTest, FileFollowsTheUtcDayOfWriting) {
    {
        auto g = start();
        set_now(at(2025, 12, 31, 23, 59, 59, 999999));
        info("m", "before midnight");
        // The day's file is chosen when a line is written, not when it is logged. Without this
        // flush the line could still be queued when the clock moves and land in the file of 1
        // January.
        g.flush();
        set_now(at(2026, 1, 1, 0, 0, 0, 1));
        info("m", "after midnight");
        g.flush();
        info("m", "still new day");
    }
    ASSERT_EQ(lines_of(file("2025-12-31")).size(), 1u);
    auto next = lines_of(file("2026-01-01"));
    ASSERT_EQ(next.size(), 2u);
    EXPECT_NE(next[0].find("after midnight"), std::string::npos);
    // Month and day are padded to two digits, which also lets the names sort by date.
    EXPECT_EQ(log_file_name(at(2025, 3, 4, 0, 0, 0, 0)), "launcher.log.2025-03-04");
}

TEST_F(LogTest, FilterGovernsWhatIsWritten) {
    {
        // Warn is the level for modules in general, and debug applies to the http module and its
        // children.
        auto g = start("warn,velmar_launcher_lib::http=debug");
        info("velmar_launcher_lib::settings", "dropped info");
        warn("velmar_launcher_lib::settings", "kept warn");
        debug("velmar_launcher_lib::http", "kept debug");
        trace("velmar_launcher_lib::http", "dropped trace");
        // The name begins with the text of the directive but has no "::" after it, so the general
        // warn level applies and the line is dropped.
        debug("velmar_launcher_lib::httpx", "dropped: not a child module");
        EXPECT_TRUE(enabled(Level::Debug, "velmar_launcher_lib::http::inner"));

        ASSERT_TRUE(log_filter_handle().installed());
        // The new filter takes effect for the next line with the logger still running: trace was
        // dropped for http a moment ago and is now kept even for settings.
        ASSERT_TRUE(log_filter_handle().replace(parse_filter("trace").value()).ok());
        EXPECT_EQ(current_filter_text(), "trace");
        trace("velmar_launcher_lib::settings", "kept after replace");
    }
    auto lines = lines_of(file("2025-03-14"));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("kept warn"), std::string::npos);
    EXPECT_NE(lines[1].find("kept debug"), std::string::npos);
    EXPECT_NE(lines[2].find("kept after replace"), std::string::npos);
    // The guard is gone: replacing now reports the lost logger.
    EXPECT_FALSE(log_filter_handle().replace(parse_filter("info").value()).ok());
    // With no logger left, even the highest level counts as disabled.
    EXPECT_FALSE(enabled(Level::Error, "m"));
}

// A second start gives back an inactive guard and touches nothing: its folder is not created, and
// lines go on into the first logger's file.
TEST_F(LogTest, SecondInitLeavesTheFirstInPlace) {
    auto g = start();
    LogOptions other;
    other.dir = dir_ / "other";
    other.stdout_copy = false;
    auto second = init_logging(std::move(other));
    EXPECT_FALSE(second.active());
    info("m", "one");
    g.flush();
    EXPECT_FALSE(fs::exists(dir_ / "other"));
    EXPECT_EQ(lines_of(file("2025-03-14")).size(), 1u);
}

TEST_F(LogTest, FullQueueDropsNewLines) {
    {
        auto g = start("info", 3, /*paused=*/true);
        for (int i = 0; i < 5; ++i) info("m", "line " + std::to_string(i));
        EXPECT_EQ(g.dropped(), 2u);
        // The queue can be emptied only by a running writer, so it is resumed before the flush.
        g.resume_writer();
        g.flush();
    }
    auto lines = lines_of(file("2025-03-14"));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[2].find("line 2"), std::string::npos);
}

TEST_F(LogTest, QueuedLinesAreWrittenWhenTheGuardDrops) {
    {
        // The writer is still paused when the guard ends, so ending it has to write the 100
        // waiting lines without a resume.
        auto g = start("info", 128'000, /*paused=*/true);
        for (int i = 0; i < 100; ++i) info("m", "x");
    }
    EXPECT_EQ(lines_of(file("2025-03-14")).size(), 100u);
}

TEST_F(LogTest, QueuedLinesAreWrittenWhenTheProcessExits) {
    // The child leaks its guard on purpose, so its destructor does not run; std::exit alone has to
    // get the queue written. The parent then counts the lines in the file the child left behind.
    EXPECT_EXIT(
        {
            auto* g = new LogGuard(start("info", 128'000, /*paused=*/true));  // never dropped
            (void)g;
            for (int i = 0; i < 100; ++i) info("m", "x");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(lines_of(file("2025-03-14")).size(), 100u);
}

TEST_F(LogTest, KeepsWritingWhenItsFileIsDeletedOrRenamed) {
    {
        auto g = start();
        info("m", "first");
        g.flush();
        // On POSIX an open descriptor outlives its name, so a logger that trusted it would go on
        // writing into a file nobody can find. The flush before this makes sure the file was
        // already open.
        fs::remove(file("2025-03-14"));
        info("m", "after delete");
        g.flush();
        ASSERT_TRUE(fs::exists(file("2025-03-14")));
        // The renamed file keeps the line it had, and the next one has to start a new file under
        // the day's name.
        fs::rename(file("2025-03-14"), dir_ / "nested" / "moved");
        info("m", "after rename");
    }
    auto lines = lines_of(file("2025-03-14"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("after rename"), std::string::npos);
    auto moved = lines_of(dir_ / "nested" / "moved");
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_NE(moved[0].find("after delete"), std::string::npos);
}

TEST_F(LogTest, TruncatedFileIsAppendedFromItsNewEnd) {
    {
        auto g = start();
        info("m", "first");
        g.flush();
        // A writer that kept its old offset would leave a gap of zero bytes at the front; the
        // check that the text begins with '{' would catch that.
        fs::resize_file(file("2025-03-14"), 0);  // a wipe that could not delete the file
        info("m", "second");
    }
    auto text = read_file(file("2025-03-14"));
    EXPECT_EQ(text.front(), '{');
    EXPECT_EQ(lines_of(file("2025-03-14")).size(), 1u);
}

TEST_F(LogTest, StartsWithoutAFileAndPicksItUpOnceItCanBeOpened) {
    fs::create_directories(dir_);
    // A plain file at this name keeps the folder from being created, yet start still expects an
    // active guard.
    velmar::testing::write_file(dir_ / "nested", "a file where the folder should be");
    {
        auto g = start();
        info("m", "goes nowhere");
        // The flush returns though there is nowhere to write. The line is given up, not kept for
        // later: the file ends up with "arrives" alone.
        g.flush();
        fs::remove(dir_ / "nested");
        fs::create_directories(dir_ / "nested");
        info("m", "arrives");
    }
    auto lines = lines_of(file("2025-03-14"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("arrives"), std::string::npos);
}

// A pipe named like the day's file is never opened for writing (that waits for a reader, holding the
// writer and every flush): the lines go nowhere until a file can take them.
TEST_F(LogTest, APipeInPlaceOfTheDaysFileHoldsNothingUp) {
    velmar::testing::make_fifo(file("2025-03-14"));
    {
        // Declared before the guard, so it is destroyed after it and also watches over the
        // writer's shutdown.
        velmar::testing::Watchdog dog("logging with a pipe in place of the day's file");
        auto g = start();
        info("m", "goes nowhere");
        g.flush();
        fs::remove(file("2025-03-14"));
        info("m", "arrives");
    }
    auto lines = lines_of(file("2025-03-14"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("arrives"), std::string::npos);
}

// A link named like the day's file takes no line, whether the file it leads to exists or not yet: the
// lines go nowhere until a file of the logger's own can take them.
TEST_F(LogTest, ALinkInPlaceOfTheDaysFileTakesNoLine) {
    // The two rounds differ in how writing through the link would show: as text added to an
    // existing file, or as a new file created at its target.
    for (const bool to_existing : {true, false}) {
        SCOPED_TRACE(to_existing ? "leading to a file" : "leading to no file yet");
        const fs::path outside = tmp_ / (to_existing ? "letter" : "new");
        if (to_existing) velmar::testing::write_file(outside, "dear friend");
        fs::create_directories(dir_ / "nested");
        // Clears the regular file the first round left, since a link cannot be created over an
        // existing name. In the first round there is nothing to remove, which is no error.
        fs::remove(file("2025-03-14"));
        fs::create_symlink(outside, file("2025-03-14"));
        {
            auto g = start();
            info("m", "goes nowhere");
            g.flush();
            if (to_existing) {
                EXPECT_EQ(read_file(outside), "dear friend");
            } else {
                EXPECT_FALSE(fs::exists(outside));
            }
            // Removes the link itself and not the file it leads to, which frees the name for a
            // file of the logger's own.
            fs::remove(file("2025-03-14"));
            info("m", "arrives");
        }
        if (to_existing) {
            EXPECT_EQ(read_file(outside), "dear friend");
        } else {
            EXPECT_FALSE(fs::exists(outside));
        }
        // symlink_status does not follow links, so this result means a real file now stands at the
        // name.
        EXPECT_EQ(fs::symlink_status(file("2025-03-14")).type(), fs::file_type::regular);
        auto lines = lines_of(file("2025-03-14"));
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("arrives"), std::string::npos);
    }
}

// A day's file that cannot take the lines (here a link at its name) is said once on standard error,
// naming it and why, however many batches try it again; the next day's file failing is said too, with
// where the lines go then.
TEST_F(LogTest, ADaysFileThatTakesNoLineIsSaidOnceOnStandardError) {
    const fs::path outside = tmp_ / "letter";
    fs::create_directories(dir_ / "nested");
    fs::create_symlink(outside, file("2025-03-14"));
    // The child gets this pipe as its standard error, so the parent can compare all of its text
    // and would notice a repeated message.
    int err[2];
    ASSERT_EQ(::pipe(err), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(err[1], STDERR_FILENO);
        ::close(err[0]);
        ::close(err[1]);
        {
            auto g = start();
            // Flushing after each line makes three separate batches and so three failed tries at
            // the same file, of which one may be reported.
            for (const char* line : {"one", "two", "three"}) {
                info("m", line);
                g.flush();
            }
            fs::remove(file("2025-03-14"));
            info("m", "arrives");
            g.flush();
            // Past midnight the new day's name is a link as well. The logger holds the file of the
            // 14th by now, so "four" and "five" go on into that one.
            set_now(at(2025, 3, 15, 0, 0, 1, 0));
            fs::create_symlink(outside, file("2025-03-15"));
            for (const char* line : {"four", "five"}) {
                info("m", line);
                g.flush();
            }
        }
        // _Exit skips destructors and exit handlers, so waiting messages have to be pushed out
        // first.
        flush_standard_error();
        std::_Exit(0);
    }
    ::close(err[1]);
    std::string got;
    char buf[4096];
    // The parent has closed its own write end, so the read returns 0 once the child is gone. The
    // poll limit of 60 seconds turns a child that hangs into a failure with the text received so
    // far.
    for (;;) {
        pollfd p{err[0], POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 60000), 1) << "standard error so far: " << got;
        const ssize_t n = ::read(err[0], buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(err[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(got, "velmar-launcher: the log file " + file("2025-03-14").string() +
                       " cannot be opened (a link, not a regular file): no line is kept until it can be\n"
                       "velmar-launcher: the log file " + file("2025-03-15").string() +
                       " cannot be opened (a link, not a regular file): the lines go on into " +
                       file("2025-03-14").string() + "\n");
    EXPECT_FALSE(fs::exists(outside));
    auto lines = lines_of(file("2025-03-14"));
    // These are "arrives", "four" and "five"; the three lines logged while the link stood here are
    // lost.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("arrives"), std::string::npos);
    EXPECT_NE(lines[2].find("five"), std::string::npos);
}

// A run killed inside a line leaves it without its end; the next run's first line stays whole.
TEST_F(LogTest, ALineCutByAKilledRunKeepsTheNextOneWhole) {
    fs::create_directories(dir_);
    // The second line stops after two bytes of a three-byte character and has no line feed, as a
    // process killed in mid-write would leave it.
    velmar::testing::write_file(file("2025-03-14"), "{\"msg\":\"before\"}\n{\"msg\":\"cut \xe2\x80");
    {
        auto g = start();
        info("m", "after the restart");
        g.flush();
    }
    auto lines = lines_of(file("2025-03-14"));
    // The cut line is kept as it was and closed with a line feed, so the new line is the third and
    // not glued to the second.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "{\"msg\":\"cut \xe2\x80");
    EXPECT_NE(lines[2].find("after the restart"), std::string::npos);
    EXPECT_TRUE(nlohmann::json::accept(lines[2])) << lines[2];
}

TEST_F(LogTest, ManyThreadsNeverInterleaveLines) {
    {
        auto g = start();
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([t] {
                // Each thread repeats its own letter 200 times, so lines mixed together would
                // break the JSON or the count of 4 times 500.
                for (int i = 0; i < 500; ++i) info("m", std::string(200, static_cast<char>('a' + t)), {{"i", i}});
            });
        // Joined inside the block, so no thread is still logging when the guard ends.
        for (auto& th : threads) th.join();
    }
    auto lines = lines_of(file("2025-03-14"));
    ASSERT_EQ(lines.size(), 2000u);
    for (const auto& l : lines) ASSERT_FALSE(nlohmann::json::parse(l, nullptr, false).is_discarded()) << l;
}

TEST_F(LogTest, PlainCopyOnStandardOutput) {
    ::testing::internal::CaptureStdout();
    {
        // The options are filled in by hand because start() turns the plain copy off; here it is
        // left at its default, which is on.
        LogOptions o;
        o.dir = dir_;
        o.filter = parse_filter("info").value();
        o.clock = [] { return at(2025, 3, 14, 9, 26, 53, 48213); };
        auto g = init_logging(std::move(o));
        info("velmar_launcher_lib::settings", "settings saved", {{"target", "settings"}, {"count", 3}});
        debug("velmar_launcher_lib::settings", "filtered out");
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "2025-03-14T09:26:53.048213Z  INFO velmar_launcher_lib::settings: settings saved target=settings count=3\n");
    // The harness turns the copy off.
    ::testing::internal::CaptureStdout();
    {
        // Started the usual way, the logger must print nothing at all.
        auto g = start();
        info("m", "file only");
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// ---- standard output -----------------------------------------------------------------------

// Lines of `text` (each with its line feed), or an empty list when it does not end with one.
std::vector<std::string> whole_lines(const std::string& text) {
    std::vector<std::string> out;
    if (text.empty() || text.back() != '\n') return out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Fails the death test's child with a reason on standard error.
[[noreturn]] void child_fails(const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    // _Exit ends the child without running the test framework's own cleanup, and status 3 differs
    // from the 0 that the parent expects.
    std::_Exit(3);
}

enum class Output { closed, unread_pipe, no_reader, reader_goes, paused_terminal };
constexpr int kFloodLines = 20000;
const std::string kPad(200, 'x');

// The child's part: standard output made as the case says, then lines logged with it.
[[noreturn]] void log_with_output(Output output, const char* name, const fs::path& dir, int unread_write_end) {
    // SIGPIPE is set to its default action, which ends the process, so a write to a pipe without a
    // reader would kill the child unless the logger guards against it.
    velmar::testing::Watchdog dog(std::string("logging with standard output ") + name);
    ::signal(SIGPIPE, SIG_DFL);
    int reader = -1;
    switch (output) {
        // The next file opened may now get standard output's number. Plain lines sent there by
        // number would land in the log file, and the count and JSON checks at the end would catch
        // them.
        case Output::closed: ::close(STDOUT_FILENO); break;
        // The parent keeps the read end open without reading, so this pipe fills up but does not
        // break.
        case Output::unread_pipe: ::dup2(unread_write_end, STDOUT_FILENO); break;
        case Output::no_reader:
        case Output::reader_goes: {
            int p[2];
            if (::pipe(p) != 0) child_fails("pipe");
            ::dup2(p[1], STDOUT_FILENO);
            ::close(p[1]);
            reader = p[0];
            // Closed before the first line, so even the first write finds no reader. In the other
            // case the descriptor is kept until some lines have come through.
            if (output == Output::no_reader) ::close(reader);
            break;
        }
        case Output::paused_terminal: {
            // O_NOCTTY keeps the new terminal from becoming the child's controlling one. The
            // master end is left open, since closing it would hang the terminal up instead of
            // leaving it paused.
            const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
            if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) child_fails("no terminal");
            const int term = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
            if (term < 0) child_fails("no terminal");
            ::dup2(term, STDOUT_FILENO);
            // What Ctrl-S typed on it does: its output stops until Ctrl-Q.
            if (::tcflow(STDOUT_FILENO, TCOOFF) != 0) child_fails("the terminal does not pause");
            break;
        }
    }
    LogOptions o;
    o.dir = dir;
    o.filter = parse_filter("info").value();
    o.clock = [] { return at(2025, 3, 14, 9, 26, 53, 48213); };
    {
        auto g = init_logging(std::move(o));
        for (int i = 0; i < kFloodLines; ++i) {
            info("m", "line " + std::to_string(i) + " " + kPad);
            if (i == 10 && output == Output::reader_goes) {
                g.flush();
                char some[10];
                if (::read(reader, some, sizeof some) <= 0) child_fails("the first lines never came");
                ::close(reader);
            }
        }
        g.flush();
    }
    // Read once the guard has ended, so the file must be complete: a slow or broken standard
    // output may cost plain lines, but none in the file.
    const auto lines = lines_of(dir / "launcher.log.2025-03-14");
    if (lines.size() != static_cast<std::size_t>(kFloodLines)) child_fails("the file holds " + std::to_string(lines.size()) + " lines");
    for (const auto& l : lines)
        if (!nlohmann::json::accept(l)) child_fails("not a line of the file's own: " + l);
    std::_Exit(0);
}

// Standard output closed, a pipe nobody reads, a pipe whose reader is gone from the start or goes after
// the first lines (as "| head -c 10" does), a terminal paused as Ctrl-S pauses it: the thread that logs never
// waits for it, flushing and dropping the guard return, nothing ends the process, and the file gets every
// line (and nothing else, also when its descriptor takes standard output's number). What reaches a pipe
// nobody reads is the first lines, whole.
TEST_F(LogTest, StandardOutputThatTakesNothingHoldsNothingUp) {
    const struct {
        const char* name;
        Output output;
    } cases[] = {
        {"closed", Output::closed},
        {"a pipe nobody reads", Output::unread_pipe},
        {"a pipe without a reader", Output::no_reader},
        {"a pipe whose reader goes", Output::reader_goes},
        {"a paused terminal", Output::paused_terminal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = dir_ / "out" / c.name;
        int unread[2] = {-1, -1};  // the parent keeps the read end, to look at it afterwards
        if (c.output == Output::unread_pipe) { ASSERT_EQ(::pipe(unread), 0); }
        // The statement runs in a child process that inherits both ends of the pipe, while the
        // parent's copies stay open for the reading below.
        EXPECT_EXIT(log_with_output(c.output, c.name, dir, unread[1]), ::testing::ExitedWithCode(0), "");
        if (c.output != Output::unread_pipe) continue;
        ::close(unread[1]);
        std::string got;
        char buf[65536];
        // Ends when no write end is left: the child has exited and the parent has just closed its
        // own.
        for (ssize_t n; (n = ::read(unread[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
        ::close(unread[0]);
        const auto lines = whole_lines(got);
        // whole_lines returns nothing for text that stops inside a line, so this also fails on a
        // torn last line. The upper bound makes sure that some lines really were dropped.
        ASSERT_GT(lines.size(), 10u) << got.size() << " bytes";
        ASSERT_LT(lines.size(), static_cast<std::size_t>(kFloodLines));
        // Numbering without a gap from 0 shows that what got through is the beginning of the flood
        // and that the loss is all at its end.
        for (std::size_t i = 0; i < lines.size(); ++i)
            ASSERT_EQ(lines[i], "2025-03-14T09:26:53.048213Z  INFO m: line " + std::to_string(i) + " " + kPad);
    }
}

// The child's part: a flood nobody reads, then a reader that takes everything.
[[noreturn]] void flood_then_read(const fs::path& dir) {
    velmar::testing::Watchdog dog("a reader of standard output coming back");
    int p[2];
    if (::pipe(p) != 0) child_fails("pipe");
    ::dup2(p[1], STDOUT_FILENO);
    ::close(p[1]);
    LogOptions o;
    o.dir = dir;
    o.filter = parse_filter("info").value();
    // Kept small so that the flood overflows: 3000 lines of at least 295 bytes make about 885,000
    // bytes, more than this and the pipe can hold together.
    o.stdout_capacity = 16 * 1024;
    o.clock = [] { return at(2025, 3, 14, 9, 26, 53, 48213); };
    auto g = init_logging(std::move(o));
    constexpr int kFlood = 3000;
    for (int i = 0; i < kFlood; ++i) info("m", "line " + std::to_string(i) + " " + std::string(250, 'x'));
    // The rest of the check means nothing unless the flood overflowed, so that is made certain
    // first.
    if (g.stdout_dropped() == 0) child_fails("nothing was dropped");

    std::string got;
    // Reads until the line "after" has arrived whole. The text belongs to this thread until the
    // join; the main thread looks at it afterwards.
    std::thread reader([&] {
        char buf[4096];
        while (got.find("INFO m: after\n") == std::string::npos) {
            const ssize_t n = ::read(p[0], buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
    });
    // Tried until the queue has room again: each try that is dropped counts too.
    std::size_t pushed = kFlood;
    // No other thread logs, so an unchanged drop count means this try was accepted. Two refused
    // tries and a third accepted one make pushed 3003 and raise the drop count by 2.
    for (std::size_t before = g.stdout_dropped();; before = g.stdout_dropped()) {
        ++pushed;
        info("m", "after");
        if (g.stdout_dropped() == before) break;
        std::this_thread::yield();
    }
    reader.join();

    const std::string stamp = "2025-03-14T09:26:53.048213Z  ";
    const std::string note_start = stamp + "WARN velmar_launcher_lib::logging: ";
    const std::string note_end = " log lines were not written to standard output: it did not take them in time";
    const auto lines = whole_lines(got);
    // The final line must be "after" itself, so the note about the lost lines has to come before
    // it, in the place of the gap.
    if (lines.empty() || lines.back() != stamp + "INFO m: after") child_fails("the last line is not the one after");
    std::size_t written = 0, noted = 0, notes = 0;
    for (const auto& l : lines) {
        if (l.starts_with(note_start) && l.ends_with(note_end)) {
            // The count stands right after the module name, and stoul stops at the space behind
            // it. The loss may be spread over several notes, so their counts are added up.
            noted += std::stoul(l.substr(note_start.size()));
            ++notes;
        } else if (l.starts_with(stamp + "INFO m: ")) {
            ++written;
        } else {
            child_fails("not a whole line: " + l);
        }
    }
    if (notes == 0) child_fails("no note of the dropped lines");
    // The accounts have to balance: with 3003 lines pushed and 2800 dropped, 203 must have been
    // written and the notes must add up to 2800. The accepted "after" counts among the written
    // ones.
    if (written + noted != pushed || noted != g.stdout_dropped())
        child_fails("written " + std::to_string(written) + " + noted " + std::to_string(noted) + " of " +
                    std::to_string(pushed) + ", dropped " + std::to_string(g.stdout_dropped()));
    std::_Exit(0);
}

// Lines a reader does not take in time are dropped, and once it reads again, a note in their place counts
// them: every line is either on standard output or in a note's count.
TEST_F(LogTest, DroppedPlainLinesAreCountedWhereTheyWere) {
    EXPECT_EXIT(flood_then_read(dir_), ::testing::ExitedWithCode(0), "");
}

// Depends on no guard being alive in the process. Logging is then a call without effect, and the
// filter text is empty.
TEST(LogWithoutInit, EventsAreDiscarded) {
    EXPECT_FALSE(enabled(Level::Error, "m"));
    error("m", "nobody listens");
    EXPECT_EQ(current_filter_text(), "");
}

TEST(LogDir, UnderLocalDataFolder) {
    const char* old = std::getenv("LOCALAPPDATA");
    // Copied before setenv, which may invalidate the pointer that getenv returned. Whether the
    // variable was set at all is remembered too, so that an unset one is unset again.
    std::string saved = old ? old : "";
    ::setenv("LOCALAPPDATA", "/tmp/local-x", 1);
    EXPECT_EQ(log_dir().value(), fs::path("/tmp/local-x") / "Velmar" / "logs");
    if (old) ::setenv("LOCALAPPDATA", saved.c_str(), 1);
    else ::unsetenv("LOCALAPPDATA");
}

// ---- filter grammar ----------------------------------------------------------------------

TEST(FilterGrammar, ParsesDirectives) {
    struct Check {
        Level level;
        const char* module;
        bool on;
    };
    // Each row gives a filter and what it lets through, with checks on both sides of a boundary
    // where there is one: "2,," behaves as warn, so warn passes and info does not, and the empty
    // parts are skipped.
    struct Case {
        const char* text;
        std::vector<Check> checks;
    } cases[] = {
        {"info", {{Level::Info, "velmar_launcher_lib", true}, {Level::Debug, "velmar_launcher_lib", false}}},
        {"DEBUG", {{Level::Debug, "a::b", true}, {Level::Trace, "a::b", false}}},
        {"warn, velmar_launcher_lib::http = trace ",
         {{Level::Trace, "velmar_launcher_lib::http", true},
          {Level::Trace, "velmar_launcher_lib::http::x", true},
          {Level::Info, "velmar_launcher_lib::game", false},
          {Level::Warn, "velmar_launcher_lib::game", true}}},
        // Without a bare level only the named modules log.
        {"velmar_launcher_lib=debug", {{Level::Debug, "velmar_launcher_lib::auth", true}, {Level::Error, "hyper", false}}},
        // The most specific module wins, whatever the order.
        {"a::b=error,a=trace", {{Level::Warn, "a::b::c", false}, {Level::Trace, "a::x", true}}},
        {"off", {{Level::Error, "m", false}}},
        {"2,,", {{Level::Warn, "m", true}, {Level::Info, "m", false}}},
    };
    for (const auto& c : cases) {
        auto f = parse_filter(c.text);
        ASSERT_TRUE(f.ok()) << c.text << ": " << f.error().message();
        // text() gives back what was typed, spaces and empty parts included, and not a tidied
        // form.
        EXPECT_EQ(f->text(), c.text);
        for (const auto& ch : c.checks)
            EXPECT_EQ(f->enabled(ch.level, ch.module), ch.on) << c.text << " / " << ch.module << " " << level_name(ch.level);
    }
}

TEST(FilterGrammar, RejectsMalformedText) {
    const char* level_msg =
        "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", \"debug\", \"trace\", "
        "or a number 0-5";
    // One bad directive refuses the whole text: "info,a=6" fails although "info" alone is fine,
    // because 6 is outside 0 to 5. A bad level and a bad module name give different messages.
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"verbose", level_msg},
        {"a=loud", level_msg},
        {"info,a=6", level_msg},
        {"=debug", "invalid filter directive"},
        {"a=b=debug", "invalid filter directive"},
        {"a b=debug", "invalid filter directive"},
        {"a[span]=debug", "invalid filter directive"},
    };
    for (const auto& c : cases) {
        auto f = parse_filter(c.text);
        ASSERT_FALSE(f.ok()) << c.text;
        EXPECT_EQ(f.error().message(), c.message) << c.text;
    }
}

TEST(FilterGrammar, EnvironmentFallsBackToInfo) {
    struct Case {
        // An absent value stands for a variable that is not set, which is a different case from
        // one holding blanks; both end at info.
        std::optional<const char*> value;
        const char* text;
    } cases[] = {{std::nullopt, "info"}, {"debug", "debug"}, {"not a filter!", "info"}, {"  ", "info"},
                 {"warn,velmar_launcher_lib::http=debug", "warn,velmar_launcher_lib::http=debug"}};
    const char* old = std::getenv("VELMAR_LAUNCHER_LOG");
    std::string saved = old ? old : "";
    for (const auto& c : cases) {
        if (c.value) ::setenv("VELMAR_LAUNCHER_LOG", *c.value, 1);
        else ::unsetenv("VELMAR_LAUNCHER_LOG");
        // A malformed filter in the environment is no error for the caller: "not a filter!"
        // quietly gives info.
        EXPECT_EQ(filter_from_env().text(), c.text);
    }
    if (old) ::setenv("VELMAR_LAUNCHER_LOG", saved.c_str(), 1);
    else ::unsetenv("VELMAR_LAUNCHER_LOG");
}

// ---- redaction ---------------------------------------------------------------------------

TEST(Redaction, TextsThatLookLikeAddresses) {
    struct Case {
        const char* text;
        bool redacted;
    } cases[] = {
        {"a@b.c", true},
        {"write to a@b.c today", true},
        {"a@.b", true},  // a "." anywhere after the first "@"
        {"a@@.b", true},
        {"@b.c", false},
        {"a@bc", false},
        {"a@b", false},
        {"ab.c", false},
        {"a@b@c.d", true},
        {"", false},
    };
    for (const auto& c : cases) {
        auto out = redact_value(nlohmann::json(c.text));
        EXPECT_EQ(out, nlohmann::json(c.redacted ? std::string(kRedacted) : std::string(c.text))) << c.text;
    }
}

TEST(Redaction, SensitiveKeys) {
    // Case does not matter. Words such as token and secret count inside a longer key, as in
    // "clientSecret", but the plurals "emails" and "cookies" and the spelling "e-mail" do not
    // match.
    struct Case {
        const char* key;
        bool sensitive;
    } cases[] = {
        {"accessToken", true}, {"refresh_token", true}, {"PASSWORD", true}, {"clientSecret", true},
        {"Authorization", true}, {"email", true},       {"Email", true},    {"cookie", true},
        {"Set-Cookie", true},    {"e-mail", false},     {"emails", false},  {"user", false},
        {"cookies", false},      {"login", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_sensitive_key(c.key), c.sensitive) << c.key;
}

TEST(Redaction, NestedValuesKeepTheirKeysAndOrder) {
    // A sensitive key hides its value whatever the type: the number 12 and the object under
    // "token" both become the marker. An address used as a key stays, since values alone are
    // tested for addresses.
    auto in = nlohmann::ordered_json::parse(
        R"({"password":12,"profile":{"Email":"anything","backup":"x@y.io","n":null},"list":["a@b.cd","ok",true,3],"x@y.io":1,"token":{"deep":[1]}})");
    auto out = redact_value(in);
    EXPECT_EQ(out.dump(),
              R"({"password":"***redacted***","profile":{"Email":"***redacted***","backup":"***redacted***","n":null},"list":["***redacted***","ok",true,3],"x@y.io":1,"token":"***redacted***"})");

    // The key comes back unchanged, and the array is replaced as a whole, not item by item.
    auto [k1, v1] = redact_entry("refreshToken", nlohmann::json::array({1, 2}));
    EXPECT_EQ(k1, "refreshToken");
    EXPECT_EQ(v1, kRedacted);
    auto [k2, v2] = redact_entry("note", nlohmann::json("me@site.org"));
    EXPECT_EQ(v2, kRedacted);
    // An ordinary key with nothing sensitive inside leaves the object as it was.
    auto [k3, v3] = redact_entry("note", nlohmann::json::object({{"a", 1}}));
    EXPECT_EQ(v3.dump(), R"({"a":1})");
}

TEST(Redaction, BodyTextForLogs) {
    // A body that parses as JSON is redacted by key and written out again with sorted keys, so
    // "ok" now comes before "refreshToken". Other text is tested as one value, so an address hides
    // all of it.
    EXPECT_EQ(redact_body_text(R"({"refreshToken":"r","ok":1})"), R"({"ok":1,"refreshToken":"***redacted***"})");
    EXPECT_EQ(redact_body_text("user ann@example.org is banned"), kRedacted);
    EXPECT_EQ(redact_body_text("<html>oops</html>"), "<html>oops</html>");
    EXPECT_EQ(redact_body_text(""), "");
}

}  // namespace
}  // namespace velmar::log
