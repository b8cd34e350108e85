/*
 * Starts a child program with pipes on its standard input and output, and exchanges lines of text
 * with it. read_more() is the one place that reads: it splits output into lines_, which until(),
 * next() and read_to_end() then search or wait on. lines_ only grows, so the indexes in taken_ and
 * cursor_ stay valid. Callers write, close stdin to signal the end of input, read, and then
 * collect the exit status.
 */
#include "tests/support/harness_process.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include <gtest/gtest.h>

// POSIX leaves this declaration to the program.
extern char** environ;

namespace velmar::testing {

HarnessChild::Options HarnessChild::with_home(const std::filesystem::path& home, std::vector<std::string> env) {
    Options o;
    o.env = {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
             "XDG_DATA_HOME=" + (home / "data").string()};
    o.env.insert(o.env.end(), env.begin(), env.end());
    return o;
}

HarnessChild::HarnessChild(Options options) : kill_on_destroy_(options.kill_on_destroy) {
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return;
    std::vector<std::string> env;
    // "A=b=c" gives "A", and an entry without '=' gives its whole text.
    auto name_of = [](const std::string& e) { return e.substr(0, e.find('=')); };
    std::set<std::string> overridden;
    // Inherited variables with these names are left out, as two entries for one name would make
    // the child's lookup ambiguous.
    for (const auto& o : options.env) overridden.insert(name_of(o));
    for (const auto& u : options.unset) overridden.insert(u);
    for (char** e = environ; *e; ++e)
        if (!overridden.count(name_of(*e))) env.emplace_back(*e);
    for (const auto& o : options.env) env.push_back(o);
    // The pointers refer into env, so it must be complete by now: growing it could move the
    // strings.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = options.program.empty() ? std::string(VELMAR_BINARY_DIR) + "/bin/velmar_harness" : options.program;
    std::vector<std::string> argv_s{bin};
    argv_s.insert(argv_s.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
    // If the child kept the write end of its own input, it would never see end of file after
    // close_stdin().
    posix_spawn_file_actions_addclose(&fa, to_child[1]);
    posix_spawn_file_actions_addclose(&fa, from_child[0]);
    if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(to_child[0]);
    ::close(from_child[1]);
    // The child's ends are closed here too, so reading out_ can report the end once no process
    // holds the write end.
    in_ = to_child[1];
    out_ = from_child[0];
}

HarnessChild::~HarnessChild() {
    // Comes before the wait, so a child that is not killed but reads until end of input can
    // finish; waitpid() has no time limit.
    close_stdin();
    if (pid_ > 0) {
        if (kill_on_destroy_) ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
}

bool HarnessChild::write_line(const std::string& text) {
    if (in_ < 0) return false;
    std::string l = text + "\n";
    return ::write(in_, l.data(), l.size()) == static_cast<ssize_t>(l.size());
}

void HarnessChild::close_stdin() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
}

int HarnessChild::wait_exit() {
    if (pid_ <= 0) return -1;
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    // The id is reaped and may be reused, so the destructor must not signal or wait on it.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Does at most one read, and returns false on timeout, end of output or error; ended_ separates
// the timeout from the other two.
bool HarnessChild::read_more(std::chrono::steady_clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_ < 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    auto n = ::read(out_, buf, sizeof buf);
    if (n <= 0) {
        ended_ = true;
        return false;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
    // A read can stop inside a line: from "{}\n{" one line is stored and "{" waits for more bytes.
    for (auto nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n')) {
        // With exceptions off, text that is not JSON becomes a discarded value and still takes a
        // place in lines_.
        lines_.push_back(nlohmann::json::parse(pending_.substr(0, nl), nullptr, false));
        pending_.erase(0, nl + 1);
    }
    return true;
}

std::vector<nlohmann::json> HarnessChild::run_to_end(Options options, const std::string& input,
                                                     std::chrono::milliseconds limit) {
    HarnessChild h(std::move(options));
    // write_line() adds a newline, so one already at the end of the input is removed to avoid
    // sending an empty line.
    EXPECT_TRUE(h.write_line(input.substr(0, input.size() - (input.ends_with('\n') ? 1 : 0))));
    h.close_stdin();
    EXPECT_TRUE(h.read_to_end(limit));
    EXPECT_EQ(h.wait_exit(), 0);
    for (const auto& line : h.lines()) EXPECT_FALSE(line.is_discarded());
    return h.lines();
}

bool HarnessChild::read_to_end(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (read_more(end)) {
    }
    return ended_;
}

nlohmann::json HarnessChild::until(const Pred& pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // Starts at 0 on each call, so answers that arrived out of order and were passed over earlier
    // can still be found; taken_ keeps a line from being returned twice. The result is null when
    // time or output runs out.
    std::size_t checked = 0;
    for (;;) {
        for (std::size_t i = checked; i < lines_.size(); ++i)
            if (!taken_.count(i) && pred(lines_[i])) {
                taken_.insert(i);
                return lines_[i];
            }
        checked = lines_.size();
        if (!read_more(end)) return nullptr;
    }
}

HarnessChild::Pred HarnessChild::answers(int id) {
    return [id](const nlohmann::json& l) { return l.is_object() && l.contains("id") && l["id"] == id; };
}

nlohmann::json HarnessChild::next(const Pred& pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Unlike until(), this only moves forward: a line that fails pred is skipped for later
        // next() calls as well.
        while (cursor_ < lines_.size()) {
            const auto& line = lines_[cursor_++];
            if (!line.is_discarded() && pred(line)) return line;
        }
        if (!read_more(end)) return nullptr;
    }
}

}  // namespace velmar::testing
