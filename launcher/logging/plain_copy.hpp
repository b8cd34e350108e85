#pragma once
// The plain-text copy of the log on standard output, written by a thread of its own. Whoever reads the
// program's output may be slow, paused (a terminal stopped with Ctrl-S), never there (a pipe nobody reads)
// or gone (a closed pipe): none of it holds a thread that logs, nor the file's writer, nor the end of the
// program. Lines the output does not take in time are dropped, and a note in their place says how many.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace velmar::log {

class PlainCopy {
public:
    // Takes standard output as it is now; when it is closed, or a pipe nobody can read any more, every
    // line goes nowhere, silently.
    explicit PlainCopy(std::size_t capacity_bytes);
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

}  // namespace velmar::log
