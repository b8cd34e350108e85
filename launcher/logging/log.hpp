#pragma once
// Structured logging: level, module path, message and ordered named fields.
// Callers put the short area field "target" first among their fields where they have one.
// Lines go as JSON to one file per UTC day ("launcher.log.YYYY-MM-DD") through a bounded queue and
// one writer thread, and as plain text to standard output through a writer of its own that never waits
// for the output's reader (lines it does not take in time are dropped).

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace velmar::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

using Fields = nlohmann::ordered_json;

// The short area field "target" first, then the members of more in their order.
inline Fields target_fields(std::string_view target, Fields more = Fields::object()) {
    Fields f = Fields::object();
    f["target"] = target;
    for (auto it = more.begin(); it != more.end(); ++it) f[it.key()] = it.value();
    return f;
}

// Whether an event at this level from this module passes the current filter.
bool enabled(Level level, std::string_view module);

// Logs one event; fields is a JSON object (or null for none).
void event(Level level, std::string_view module, std::string_view message, Fields fields = nullptr);

inline void error(std::string_view module, std::string_view message, Fields fields = nullptr) {
    event(Level::Error, module, message, std::move(fields));
}
inline void warn(std::string_view module, std::string_view message, Fields fields = nullptr) {
    event(Level::Warn, module, message, std::move(fields));
}
inline void info(std::string_view module, std::string_view message, Fields fields = nullptr) {
    event(Level::Info, module, message, std::move(fields));
}
inline void debug(std::string_view module, std::string_view message, Fields fields = nullptr) {
    event(Level::Debug, module, message, std::move(fields));
}
inline void trace(std::string_view module, std::string_view message, Fields fields = nullptr) {
    event(Level::Trace, module, message, std::move(fields));
}

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

// ---- filter ------------------------------------------------------------------------------

// Comma-separated directives, each a level word ("info") or "module::path=level". An event takes the
// level of the most specific directive whose module path is its module or a parent of it; with no
// matching directive it is off. Level words: off, error, warn, info, debug, trace (any case) or 0-5.
class Filter {
public:
    bool enabled(Level level, std::string_view module) const;
    // The most verbose level any directive lets through (0 = everything off).
    int max_level() const { return max_level_; }
    // The text it was parsed from.
    const std::string& text() const { return text_; }

private:
    friend Result<Filter> parse_filter(std::string_view text);
    struct Directive {
        std::string module;  // empty: the default
        int level = 0;       // 0 = off .. 5 = trace
    };
    std::vector<Directive> directives_;  // most specific first
    int default_level_ = 0;
    int max_level_ = 0;
    std::string text_;
};

// Parses a filter text; the error's message is the parser's message.
Result<Filter> parse_filter(std::string_view text);
// VELMAR_LAUNCHER_LOG when set and valid, else "info".
Filter filter_from_env();

// The process-wide slot through which the installed filter is replaced (empty until init_logging).
class FilterHandle {
public:
    bool installed() const;
    // Fails when the logger it belongs to no longer exists.
    Status replace(Filter filter) const;
};
const FilterHandle& log_filter_handle();

// ---- writer ------------------------------------------------------------------------------

// Folder of the log files: the per-user local data folder, then "Velmar" and "logs". Not created. With
// no home it lies in this user's own folder in the temporary folder, and fails when there is none.
Result<std::filesystem::path> log_dir();
// "launcher.log.YYYY-MM-DD" for the UTC day of t.
std::string log_file_name(std::chrono::system_clock::time_point t);

// Waits until every line queued so far by the installed logger is in its file (at once when none is
// installed or its writer is held paused).
void flush_queued();

struct LogOptions {
    std::optional<std::filesystem::path> dir;  // default: log_dir()
    std::optional<Filter> filter;              // default: filter_from_env()
    bool stdout_copy = true;                   // the harness turns it off: its stdout is a protocol
    std::size_t queue_capacity = 128'000;      // lines; new lines are dropped when full
    std::size_t stdout_capacity = 1 << 20;     // bytes of plain lines waiting for standard output
    std::function<std::chrono::system_clock::time_point()> clock;  // default: system_clock::now
    bool start_paused = false;  // tests: the writer waits for resume_writer()
};

class Logger;

// Owns the writer thread of the installed logger: dropping it writes out the queue, ends the thread
// and uninstalls the logger (later events are discarded and the filter handle's replace fails).
class LogGuard {
public:
    LogGuard() = default;
    explicit LogGuard(Logger* logger) : logger_(logger) {}
    LogGuard(LogGuard&& other) noexcept : logger_(std::exchange(other.logger_, nullptr)) {}
    LogGuard& operator=(LogGuard&& other) noexcept;
    LogGuard(const LogGuard&) = delete;
    LogGuard& operator=(const LogGuard&) = delete;
    ~LogGuard();

    // False when a logger was already installed and this call left it alone.
    bool active() const { return logger_ != nullptr; }
    // Waits until every line queued so far is in the file, and on standard output as far as it takes
    // them without waiting for its reader.
    void flush();
    // Releases a writer started paused.
    void resume_writer();
    // Lines dropped because the queue was full.
    std::size_t dropped() const;
    // Plain lines dropped because standard output did not take them in time.
    std::size_t stdout_dropped() const;

private:
    Logger* logger_ = nullptr;
};

// Creates the folder, opens the day's file, starts the writer, fills log_filter_handle and installs
// the logger process-wide. When one is installed already, it stays and the guard is inert.
LogGuard init_logging(LogOptions options = {});

// The filter text now in force ("" when logging is not initialised).
std::string current_filter_text();

// ---- redaction ---------------------------------------------------------------------------

inline constexpr std::string_view kRedacted = "***redacted***";

// Lower-cased (ASCII) key contains token, password, secret or authorization, or is email, cookie
// or set-cookie.
bool is_sensitive_key(std::string_view key);
// Texts that look like an e-mail address become the marker; objects go through redact_entry.
nlohmann::json redact_value(nlohmann::json value);
nlohmann::ordered_json redact_value(nlohmann::ordered_json value);
std::pair<std::string, nlohmann::json> redact_entry(std::string key, nlohmann::json value);
std::pair<std::string, nlohmann::ordered_json> redact_entry(std::string key, nlohmann::ordered_json value);
// A website body for a log field: the compact JSON of its redacted value when it is JSON, else the
// text through the address rule, and failing that with the value after each sensitive key ("key":,
// key=, key:) and each address in it replaced by the marker.
std::string redact_body_text(std::string_view body);

// Outside text in a log line is bounded: past `limit` bytes it is cut (never inside a UTF-8 sequence)
// and ends with a note of its whole length, so an error page copied into an error costs 2 KiB a line.
// Only the part kept is copied.
inline constexpr std::size_t kLoggedTextLimit = 2048;
std::string bounded_text(std::string_view text, std::size_t limit = kLoggedTextLimit);
// A website body as an error text keeps it: redacted as redact_body_text does, valid UTF-8, and bounded
// as bounded_text does, the note giving the body's own length. Only the body's first 64 KiB are read:
// a huge body costs no more than that, and the rest would be cut anyway.
std::string redacted_excerpt(std::string_view body, std::size_t limit = kLoggedTextLimit);
// The same for every text inside a value (walked without recursion).
void bound_texts(nlohmann::json& value, std::size_t limit = kLoggedTextLimit);

}  // namespace velmar::log
