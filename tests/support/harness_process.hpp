#pragma once
// build/bin/velmar_harness (or another program) as a child process on pipes: JSON lines in, JSON lines out.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmar::testing {

class HarnessChild {
public:
    struct Options {
        std::vector<std::string> args;  // after the program name
        std::vector<std::string> env;   // "NAME=value", added to (and overriding) this process's environment
        std::vector<std::string> unset; // names removed from the inherited environment
        bool kill_on_destroy = true;    // SIGTERM at destruction; otherwise wait for it to end after stdin closes
        std::string program;            // empty: build/bin/velmar_harness
    };

    explicit HarnessChild(Options options);
    // Runs the program on the input lines, closes its input and waits for its end: every line it wrote.
    // The test fails when it does not end (within the limit) with 0, or when a line is not JSON.
    static std::vector<nlohmann::json> run_to_end(Options options, const std::string& input,
                                                  std::chrono::milliseconds limit = std::chrono::minutes(5));
    // HOME, XDG_CONFIG_HOME and XDG_DATA_HOME under the folder, plus the given additions.
    static Options with_home(const std::filesystem::path& home, std::vector<std::string> env = {});
    ~HarnessChild();
    HarnessChild(const HarnessChild&) = delete;
    HarnessChild& operator=(const HarnessChild&) = delete;

    // Writes the text and a newline to the child's standard input; false if the write fell short.
    bool write_line(const std::string& text);
    void close_stdin();
    // Waits for the child to end; its exit code, or -1 if it did not exit normally.
    int wait_exit();
    // The child's process id while it runs (-1 once waited for).
    pid_t pid() const { return pid_; }

    using Pred = std::function<bool(const nlohmann::json&)>;
    // The first line not yet taken that satisfies pred, among all lines read so far and those that
    // follow (every line is kept in lines()); null after the time or at end of output.
    nlohmann::json until(const Pred& pred, std::chrono::milliseconds limit = std::chrono::seconds(30));
    // The next line after the last one returned by next() that satisfies pred (lines in between are
    // passed over for next(), still kept in lines()); null after the time or at end of output.
    nlohmann::json next(const Pred& pred, std::chrono::milliseconds limit = std::chrono::seconds(15));
    // A line that answers the request with this id.
    static Pred answers(int id);

    // Reads until the output ends (or the time runs out); true if it ended.
    bool read_to_end(std::chrono::milliseconds limit = std::chrono::seconds(60));

    // Every line read so far (a line that is not JSON is kept as a discarded value).
    const std::vector<nlohmann::json>& lines() const { return lines_; }

private:
    // Reads what is available within the time; false on time-out or end of output.
    bool read_more(std::chrono::steady_clock::time_point end);
    bool ended_ = false;

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    bool kill_on_destroy_ = true;
    std::vector<nlohmann::json> lines_;
    std::set<std::size_t> taken_;
    std::size_t cursor_ = 0;
    std::string pending_;
};

}  // namespace velmar::testing
