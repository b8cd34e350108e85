/*
 * Gives tests temporary folders, scoped environment variables, file helpers and a view of the
 * process log. The folder and environment types undo their work in their destructors, so a test
 * that leaves early still cleans up. Log captures share one ProcessLog, created on first use,
 * which installs the logger and rereads all its files on each request. A capture is only a
 * starting index into those lines plus a level, so several can overlap without disturbing each
 * other.
 */
#include "tests/support/foundation_fixtures.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <unistd.h>

#include "common/file_io.hpp"
#include "launcher/logging/log.hpp"

namespace velmar::testing {

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

TempDir::TempDir(const std::filesystem::path& under) {
    std::random_device rd;
    for (;;) {
        auto p = under / ("velmar-test-" + std::to_string(rd()) + std::to_string(rd()));
        // False means the name already exists, so the loop draws another and never adopts a folder
        // it did not make; other failures throw.
        if (std::filesystem::create_directory(p)) {
            path_ = p;
            break;
        }
    }
}

// Errors go to ec, so cleanup does not throw. An entry gets owner access before increment() tries
// to descend into it, since a folder without read or search permission could not be listed. A
// failure ends the walk, and the removal is still attempted.
TempDir::~TempDir() {
    std::error_code ec;
    // Restore write access first, so folders a test made read-only can go; links are never followed.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add | std::filesystem::perm_options::nofollow, ec);
    std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // Must be read before the change below. nullopt records that the variable was unset, which the
    // destructor restores differently from an empty value.
    old_ = get_env(name_.c_str());
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

std::optional<std::string> get_env(const char* name) {
    const char* v = std::getenv(name);
    // Copied at once, because a later setenv() or unsetenv() may invalidate the pointer getenv()
    // returned.
    return v ? std::optional<std::string>(v) : std::nullopt;
}

std::string read_file(const std::filesystem::path& path) {
    std::string out;
    // Drops whatever a failed read may have left in out, so callers get the whole file or "".
    if (velmar::read_file(path, out) != 0) out.clear();
    return out;
}

void write_file(const std::filesystem::path& path, std::string_view data) {
    // A bare file name has an empty parent, which is no folder to create.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    UniqueFd fd;
    if (int err = open_regular(path, fd, nullptr, O_WRONLY | O_CREAT | O_TRUNC))
        throw std::runtime_error("cannot write " + path.string() + ": " + file_error_text(err));
    const std::span<const std::uint8_t> parts[] = {byte_span(data)};
    if (int err = write_all_parts(fd.get(), parts)) throw std::runtime_error("cannot write " + path.string() + ": " + file_error_text(err));
}

std::string pseudo_random_bytes(std::size_t size, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string out(size, '\0');
    // Each draw fills eight bytes, lowest byte first, and the last may be cut short: size 10 takes
    // 8 bytes from the first draw and the low 2 from the second. A shorter result is thus a prefix
    // of a longer one with the same seed.
    for (std::size_t i = 0; i < size; i += 8) {
        const std::uint64_t v = rng();
        for (std::size_t k = 0; k < 8 && i + k < size; ++k) out[i + k] = static_cast<char>(v >> (8 * k));
    }
    return out;
}

// A limit of 32768 gives 32769. stol() ignores the trailing newline and throws if the file could
// not be read, as the text is then empty.
long unused_pid() { return std::stol(read_file("/proc/sys/kernel/pid_max")) + 1; }

namespace {

// The whole lines of a log file's text; a line the writer has not finished yet is left for a later read.
void add_json_lines(const std::string& text, std::vector<nlohmann::json>& out) {
    // From "{}\n\n{" this parses "{}", skips the empty line and leaves the final "{" alone.
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        if (end > at) out.push_back(nlohmann::json::parse(text.substr(at, end - at)));
}

}  // namespace

std::vector<nlohmann::json> log_lines_in(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::vector<nlohmann::json> out;
    for (const auto& f : files) add_json_lines(read_file(f), out);
    return out;
}

void run_or_throw(const std::string& command) {
    // Anything but 0 throws: a nonzero exit, a death by signal or a shell that could not be
    // started.
    if (std::system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

std::string shell_quote(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

namespace {

// The logger is installed once per program; its folder goes with the program. Each file is read through
// a descriptor kept from the first look at it, so the log stays readable while the process may open no
// more files (a test that uses them all up).
struct ProcessLog {
    // Declared before guard, so it is destroyed after it and the folder outlives the logger's
    // guard.
    TempDir dir;
    log::LogGuard guard;
    std::mutex mutex;
    std::map<std::string, UniqueFd> files;  // by name, so the older day first

    ProcessLog() {
        log::LogOptions o;
        o.dir = dir.path();
        o.stdout_copy = false;
        o.filter = log::parse_filter("debug").value();
        guard = log::init_logging(std::move(o));
    }
    std::vector<nlohmann::json> all_lines() {
        guard.flush();
        std::lock_guard lock(mutex);
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator(dir.path(), ec); !ec && it != std::filesystem::directory_iterator();
             it.increment(ec)) {
            const std::string name = it->path().filename().string();
            UniqueFd fd;
            // The name is checked first, so a known file costs no new descriptor. A file that
            // fails to open is not stored and is tried again on the next call.
            if (!files.count(name) && open_regular(it->path(), fd) == 0) files.emplace(name, std::move(fd));
        }
        std::vector<nlohmann::json> out;
        for (const auto& [name, fd] : files) add_json_lines(read_from_start(fd.get()), out);
        return out;
    }
    static std::string read_from_start(int fd) {
        std::string text;
        char buf[65536];
        // pread() takes its own offset and leaves the descriptor's position alone, so each call
        // sees the file from its first byte. An interrupted read is repeated; the end or another
        // error returns what was gathered.
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(fd, buf, sizeof buf, at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return text;
            text.append(buf, static_cast<std::size_t>(n));
            at += n;
        }
    }
};

ProcessLog& process_log() {
    static ProcessLog log;
    return log;
}

bool shown_at(const nlohmann::json& line, log::Level most_verbose) {
    const std::string name = line.value("level", "");
    // Turns the level's text back into its enumerator to compare it: with Info as the limit, a
    // Warn line passes and a Debug line does not. A missing or unknown level is not shown.
    for (auto l : {log::Level::Error, log::Level::Warn, log::Level::Info, log::Level::Debug, log::Level::Trace}) {
        if (log::level_name(l) == name) return l <= most_verbose;
    }
    return false;
}

}  // namespace

// Counts lines of every level, because lines() applies start_ before it filters. If 10 lines exist
// now and 12 later, only indexes 10 and 11 are considered.
LogCapture::LogCapture(log::Level most_verbose) : most_verbose_(most_verbose) { start_ = process_log().all_lines().size(); }

std::vector<nlohmann::json> LogCapture::lines() const {
    auto all = process_log().all_lines();
    std::vector<nlohmann::json> out;
    for (std::size_t i = start_; i < all.size(); ++i)
        if (shown_at(all[i], most_verbose_)) out.push_back(std::move(all[i]));
    return out;
}

std::vector<nlohmann::json> LogCapture::with_message(const std::string& message) const {
    std::vector<nlohmann::json> out;
    for (auto& l : lines())
        if (l["fields"].value("message", "") == message) out.push_back(l);
    return out;
}

}  // namespace velmar::testing
