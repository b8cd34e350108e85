#pragma once
// The log viewer's commands: read the newest records back, change the filter, open the folder, wipe
// the files, and the page's own channel into the launcher's log.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "launcher/logging/log.hpp"

namespace velmar {

class Desktop;

struct LogRecentArgs {
    std::optional<std::uint64_t> limit;
    std::optional<std::string> after;
};

// Decodes the page's `args`; the error names the record like the dispatcher's argument errors.
// given_twice: the keys the page gave twice in the object (CommandArgs::keys_given_twice); a known one
// is refused.
Result<LogRecentArgs> log_recent_args_from_json(const nlohmann::json& j, const std::vector<std::string>& given_twice = {});

struct LogRecord {
    std::string t;
    std::string level;
    std::string src;
    std::string msg;
    nlohmann::json fields;  // std::map based: keys come out in ascending byte order
    bool operator==(const LogRecord&) const = default;
};
nlohmann::ordered_json log_record_to_json(const LogRecord& r);

struct WebviewLogPayload {
    std::string level;
    std::string message;
    nlohmann::json fields;  // null when the page gave none
};
Result<WebviewLogPayload> webview_log_payload_from_json(const nlohmann::json& j);

inline constexpr std::uint64_t kLogRecentDefaultLimit = 2000;
inline constexpr std::uint64_t kLogRecentMaxLimit = 50000;

// A log file is any entry of the log folder whose name begins with "launcher.log".
bool is_launcher_log_file(const std::filesystem::path& entry);

// The log records of the files in `dir`, newest files first and each read backwards in blocks, so only
// the tail that the capacity or the `after` mark needs is ever read. Oldest first in the reply.
std::vector<LogRecord> log_recent_in(const std::filesystem::path& dir, const LogRecentArgs& args);
std::vector<LogRecord> log_recent(const LogRecentArgs& args);

// Builds the viewer's record from one parsed log line (an object).
LogRecord log_record_from_line(const nlohmann::json& line);

// Trims, parses and installs a new filter; replies with the text now in force.
Result<std::string> log_set_level(std::string_view level);

Status log_open_folder(Desktop& desktop);

// Deletes every log file of `dir` and returns how many were deleted; a file that cannot be deleted is
// emptied instead (not counted). `remove` is the deletion step (a seam for tests).
using RemoveFile = std::function<bool(const std::filesystem::path&)>;
std::uint32_t log_wipe_in(const std::filesystem::path& dir, const RemoveFile& remove = {});
std::uint32_t log_wipe();

// The event `log_from_webview` writes: level, message (redacted) and fields.
struct WebviewLogEvent {
    log::Level level = log::Level::Info;
    std::string message;
    log::Fields fields;
};
WebviewLogEvent webview_log_event(const WebviewLogPayload& payload);
void log_from_webview(const WebviewLogPayload& payload);

// Replaces e-mail-like words and token-like values inside a free text with the redaction marker,
// keeping the rest of the text readable.
std::string redact_message(std::string_view text);

}  // namespace velmar
