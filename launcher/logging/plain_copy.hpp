#pragma once
// The plain-text copy of the log on standard output, and what goes to standard error, each written by a
// thread of its own. Whoever reads the program's output may be slow, paused (a terminal stopped with
// Ctrl-S), never there (a pipe nobody reads) or gone (a closed pipe): none of it holds a thread that logs,
// nor the file's writer, nor the end of the program. Lines the output does not take in time are dropped,
// and a note in their place says how many.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace velmar::log {

class PlainCopy {
public:
    enum class Stream { output, error };
    // Takes the stream as it is now, through its own number or through fd where that stands for it (a copy
    // of standard error kept aside); when it is closed, or a pipe nobody can read any more, every line goes
    // nowhere, silently.
    explicit PlainCopy(std::size_t capacity_bytes, Stream stream = Stream::output, int fd = -1);
    ~PlainCopy();
    PlainCopy(const PlainCopy&) = delete;
    PlainCopy& operator=(const PlainCopy&) = delete;

    // Never waits. A line that does not fit beside those queued (capacity bytes) is dropped; `now`, the
    // timestamp text of the line, dates the note of the lines dropped before it.
    void push(std::string line, const std::string& now);
    // Waits until every line pushed so far is written, or the output does not take more right now.
    void flush();
    // Writes what the output takes at once, drops the rest (with a note dated `now`) and ends the thread.
    void stop(const std::string& now);
    // Lines dropped because the output did not take them in time.
    std::size_t dropped() const;

private:
    enum class Outcome { written, gone, stopped };
    void run();
    Outcome write_out(const std::string& chunk);
    // Waits until the output takes bytes again; false once stopping and it takes none at once.
    bool wait_writable();
    void note_drops(const std::string& now);

    const std::size_t capacity_;
    const Stream stream_;
    int fd_ = -1;
    bool own_fd_ = false;      // a description of our own (non-blocking), closed at the end
    bool sends_ = false;       // a socket: send() neither waits nor raises SIGPIPE
    bool wait_first_ = false;  // a pipe or terminal written through the shared, blocking description
    int wake_ = -1;            // an eventfd that ends a wait for the output

    mutable std::mutex m_;
    std::condition_variable work_, idle_;
    std::deque<std::string> queue_;
    std::size_t queued_bytes_ = 0;
    std::size_t dropped_ = 0;
    std::size_t unnoted_ = 0;  // dropped since the last note
    bool busy_ = false;        // the writer holds lines taken from the queue
    bool waiting_ = false;     // the writer waits for the output to take bytes
    bool stopping_ = false;
    bool gone_ = false;        // no output, or it went away: nothing is queued any more
    std::thread thread_;
};

// ---- standard error ------------------------------------------------------------------------------

// Takes standard error over, once and before anything else writes there. Where a write to it can wait
// (a pipe, a socket, a terminal), descriptor 2 becomes a pipe of the program's own, which a thread reads
// at once and hands on, line by line, to a PlainCopy of the standard error the program was given (kept
// under another number): so every writer, the desktop framework, the web engine's threads and its
// helper processes, writes without waiting for the reader. The programs the launcher starts get the
// standard error it was given, not that pipe. Elsewhere (a file, /dev/null) number 2 stays as it is.
void take_over_standard_error();
// Writes text (whole lines) to standard error that way: never waits, drops what it does not take in time.
void write_standard_error(std::string text);
// Hands on what was written so far, and waits until standard error has it or takes no more right now.
void flush_standard_error();

}  // namespace velmar::log
