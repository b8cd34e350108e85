#include "launcher/general/log_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "common/file_io.hpp"
#include "common/json_messages.hpp"
#include "common/json_read.hpp"
#include "common/text.hpp"
#include "launcher/dispatch/app.hpp"

namespace velmar {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kModule = "velmar_launcher_lib::commands";
constexpr std::string_view kModulePrefix = "velmar_launcher_lib";
constexpr std::string_view kMarker = log::kRedacted;

// Backward reads go in blocks of this size; a line longer than kMaxLine is skipped rather than held.
constexpr std::size_t kBlock = 64 * 1024;
constexpr std::size_t kMaxLine = 8 * 1024 * 1024;

// Yields a regular file's lines from the last to the first, reading blocks from the end.
class ReverseLines {
public:
    explicit ReverseLines(const fs::path& path) {
        // Anything but a regular file (a pipe would hold the event loop until someone writes to it) is
        // passed over like an unreadable one.
        struct stat st {};
        if (open_regular(path, fd_, &st) != 0) return;
        pos_ = static_cast<std::uint64_t>(st.st_size);
    }
    bool opened() const { return static_cast<bool>(fd_); }

    // The previous line (without "\n" and a "\r" before it); false at the start of the file or on a
    // read error.
    bool next(std::string& line) {
        while (true) {
            std::size_t nl = searched_ == 0 ? std::string::npos : pending_.rfind('\n', searched_ - 1);
            if (nl != std::string::npos) {
                if (skipping_) {
                    // Everything after this newline belongs to the overlong line.
                    pending_.resize(nl);
                    searched_ = pending_.size();
                    skipping_ = false;
                    continue;
                }
                const bool overlong = pending_.size() - nl - 1 > kMaxLine;
                if (!overlong) line.assign(pending_, nl + 1, std::string::npos);
                pending_.resize(nl);
                searched_ = pending_.size();
                if (overlong) continue;
                strip_cr(line);
                return true;
            }
            if (pos_ == 0) {
                if (done_) return false;
                done_ = true;
                if (skipping_ || pending_.size() > kMaxLine) return false;
                line = std::move(pending_);
                pending_.clear();
                strip_cr(line);
                return true;
            }
            if (pending_.size() > kMaxLine) {
                pending_.clear();
                skipping_ = true;
            }
            // A long line doubles the read size, so holding it stays linear in its length.
            const std::size_t want = std::max(kBlock, pending_.size());
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(want, pos_));
            std::string block(n, '\0');
            std::size_t got = 0;
            while (got < n) {
                ssize_t r = ::pread(fd_.get(), block.data() + got, n - got, static_cast<off_t>(pos_ - n + got));
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) return false;
                got += static_cast<std::size_t>(r);
            }
            pos_ -= n;
            // Only the new block can hold the next newline: the old part was searched already.
            pending_.insert(0, block);
            searched_ = n;
        }
    }

private:
    static void strip_cr(std::string& line) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
    }

    UniqueFd fd_;
    std::uint64_t pos_ = 0;
    std::string pending_;
    std::size_t searched_ = 0;  // bytes at the front of pending_ not yet searched for "\n"
    bool skipping_ = false;
    bool done_ = false;
};

std::vector<fs::path> list_log_files(const fs::path& dir, bool& listed) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    listed = !ec;
    if (ec) return out;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        if (is_launcher_log_file(it->path())) out.push_back(it->path());
    }
    return out;
}

// An API key, a hex secret or a JWT: a long run of key characters mixing letters and digits. Dotted
// names (files, versions, hosts) are not tokens unless they have a JWT's shape.
bool looks_like_token(std::string_view s) {
    if (s.starts_with("eyJ") && std::count(s.begin(), s.end(), '.') == 2 && s.size() >= 16) return true;
    if (s.size() < 32) return false;
    bool letter = false, digit = false;
    for (char c : s) {
        if (c >= '0' && c <= '9') digit = true;
        else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) letter = true;
        else if (c != '-' && c != '_' && c != '+' && c != '=') return false;
    }
    return letter && digit;
}

bool is_trim_punct(char c) { return c == '"' || c == '\'' || c == '(' || c == ')' || c == '[' || c == ']' ||
                                    c == '{' || c == '}' || c == '<' || c == '>' || c == ',' || c == ';' || c == '`'; }

std::string_view strip_punct(std::string_view w) {
    while (!w.empty() && is_trim_punct(w.front())) w.remove_prefix(1);
    while (!w.empty() && (is_trim_punct(w.back()) || w.back() == '.')) w.remove_suffix(1);
    return w;
}

// Redacts the values of key=value pairs (query strings, "token=...") whose key is sensitive in one
// whitespace-free word; returns true when anything changed.
bool redact_pairs(std::string& word) {
    bool changed = false;
    std::size_t start = 0;
    while (start < word.size()) {
        std::size_t end = word.find_first_of("?&;,", start);
        if (end == std::string::npos) end = word.size();
        std::string_view seg(word.data() + start, end - start);
        const auto eq = seg.find('=');
        if (eq != std::string_view::npos && eq > 0 && eq + 1 < seg.size() &&
            log::is_sensitive_key(strip_punct(seg.substr(0, eq)))) {
            word.replace(start + eq + 1, seg.size() - eq - 1, kMarker);
            end = start + eq + 1 + kMarker.size();
            changed = true;
        }
        start = end + 1;
    }
    return changed;
}

}  // namespace

bool is_launcher_log_file(const fs::path& entry) {
    return entry.filename().string().starts_with("launcher.log");
}

Result<LogRecentArgs> log_recent_args_from_json(const json& j, const std::vector<std::string>& given_twice) {
    if (!j.is_object()) return make_error(jsonmsg::invalid_type(j, "struct LogRecentArgs"));
    // The value holds the last of a key given twice; the page's intent is unclear, so it is refused.
    for (const auto& key : given_twice)
        if (key == "limit" || key == "after") return make_error(jsonmsg::duplicate_field(key));
    LogRecentArgs a;
    if (auto it = j.find("limit"); it != j.end() && !it->is_null()) {
        if (it->is_number_unsigned()) a.limit = it->get<std::uint64_t>();
        else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) a.limit = it->get<std::uint64_t>();
        else if (it->is_number_integer()) return make_error(jsonmsg::invalid_value(*it, "u64"));
        else return make_error(jsonmsg::invalid_type(*it, "u64"));
    }
    if (auto it = j.find("after"); it != j.end() && !it->is_null()) {
        if (!it->is_string()) return make_error(jsonmsg::invalid_type(*it, "a string"));
        a.after = it->get<std::string>();
    }
    return a;
}

Result<WebviewLogPayload> webview_log_payload_from_json(const json& j) {
    if (!j.is_object()) return make_error(jsonmsg::invalid_type(j, "struct WebviewLogPayload"));
    WebviewLogPayload p;
    for (const char* key : {"level", "message"}) {
        auto it = j.find(key);
        if (it == j.end()) return make_error(jsonmsg::missing_field(key));
        if (!it->is_string()) return make_error(jsonmsg::invalid_type(*it, "a string"));
    }
    p.level = j.at("level").get<std::string>();
    p.message = j.at("message").get<std::string>();
    if (auto it = j.find("fields"); it != j.end()) p.fields = *it;
    return p;
}

nlohmann::ordered_json log_record_to_json(const LogRecord& r) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["t"] = r.t;
    o["level"] = r.level;
    o["src"] = r.src;
    o["msg"] = r.msg;
    // Parsed into a std::map, so the keys are already in ascending byte order.
    o["fields"] = nlohmann::ordered_json(r.fields);
    return o;
}

LogRecord log_record_from_line(const json& line) {
    LogRecord r;
    if (auto it = line.find("timestamp"); it != line.end() && it->is_string()) r.t = it->get<std::string>();
    if (auto it = line.find("level"); it != line.end() && it->is_string()) r.level = it->get<std::string>();
    else r.level = "INFO";
    r.level = ascii_lower(r.level);

    auto f = line.find("fields");
    r.fields = f != line.end() ? *f : json::object();
    std::optional<std::string> src;
    if (r.fields.is_object()) {
        if (auto m = r.fields.find("message"); m != r.fields.end() && m->is_string()) r.msg = m->get<std::string>();
        if (auto t = r.fields.find("target"); t != r.fields.end() && t->is_string()) src = t->get<std::string>();
    }
    if (!src) {
        if (auto t = line.find("target"); t != line.end() && t->is_string()) src = t->get<std::string>();
    }
    r.src = src.value_or("launcher");
    if (r.src.starts_with(kModulePrefix)) {
        std::string_view rest = std::string_view(r.src).substr(kModulePrefix.size());
        if (rest.starts_with("::")) {
            rest.remove_prefix(2);
            r.src = std::string(rest.substr(0, rest.find("::")));
        } else {
            r.src = "launcher";
        }
    }
    if (r.fields.is_object()) {
        r.fields.erase("message");
        r.fields.erase("target");
    }
    return r;
}

std::vector<LogRecord> log_recent_in(const fs::path& dir, const LogRecentArgs& args) {
    std::uint64_t cap = args.limit.value_or(kLogRecentDefaultLimit);
    cap = std::clamp<std::uint64_t>(cap, 1, kLogRecentMaxLimit);

    bool listed = false;
    std::vector<fs::path> files = list_log_files(dir, listed);
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    std::reverse(files.begin(), files.end());

    std::vector<LogRecord> out;
    bool stop = false;
    std::string line;
    for (const auto& file : files) {
        if (stop) break;
        ReverseLines lines(file);
        if (!lines.opened()) continue;
        while (!stop && lines.next(line)) {
            if (line.empty()) continue;
            // Invalid UTF-8 fails the parse, so such a line is skipped like any malformed one.
            auto read = read_json(line);
            if (!read.ok() || !read.value->is_object()) continue;
            const json value = std::move(*read.value);
            LogRecord rec = log_record_from_line(value);
            if (args.after && rec.t <= *args.after) {
                stop = true;
                break;
            }
            out.push_back(std::move(rec));
            if (out.size() >= cap) stop = true;
        }
    }
    std::reverse(out.begin(), out.end());
    return out;
}

std::vector<LogRecord> log_recent(const LogRecentArgs& args) {
    auto dir = log::log_dir();
    if (!dir) return {};  // no folder, so no file was ever written
    return log_recent_in(*dir, args);
}

Result<std::string> log_set_level(std::string_view level) {
    level = trim_ascii(level);
    if (level.empty()) return make_error("empty level");
    const std::string text(level);
    auto filter = log::parse_filter(text);
    if (!filter.ok()) return make_error(fmt::format("invalid filter `{}`: {}", text, filter.error().message()));
    const auto& handle = log::log_filter_handle();
    if (!handle.installed()) return make_error("tracing not initialised");
    if (auto st = handle.replace(std::move(*filter)); !st.ok())
        return make_error(fmt::format("reload failed: {}", st.error().message()));
    log::info("velmar_launcher_lib::commands", "log level updated", {{"target", "settings"}, {"new_filter", text}});
    return text;
}

Status log_open_folder(Desktop& desktop) {
    auto dir = log::log_dir();
    if (!dir) return make_error(dir.error().message());
    std::error_code ec;
    fs::create_directories(*dir, ec);
    auto st = desktop.open_path(*dir);
    if (!st.ok()) return make_error(st.error().message());
    return {};
}

std::uint32_t log_wipe_in(const fs::path& dir, const RemoveFile& remove) {
    bool listed = false;
    const std::vector<fs::path> files = list_log_files(dir, listed);
    std::uint32_t count = 0;
    for (const auto& file : files) {
        bool removed = false;
        if (remove) {
            removed = remove(file);
        } else {
            // unlink, not remove: a folder that carries a log file's name is left alone.
            removed = ::unlink(file.c_str()) == 0;
        }
        if (removed) {
            ++count;
            continue;
        }
        // The writer may hold it open (or it cannot be unlinked): empty it so its lines are gone. Only a
        // regular file: opening a pipe for writing waits for a reader, and a link would empty what it names.
        UniqueFd emptied;
        (void)open_regular(file, emptied, nullptr, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
    }
    return count;
}

std::uint32_t log_wipe() {
    // A line logged just before the wipe may still wait in the writer's queue: written after the
    // files are gone, it would come back in a new file.
    log::flush_queued();
    auto dir = log::log_dir();
    if (!dir) return 0;
    return log_wipe_in(*dir);
}

std::string redact_message(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool redact_next = false;  // the word after "Bearer" / "token:" is the secret
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r') {
            out.push_back(text[i++]);
            continue;
        }
        std::size_t j = i;
        while (j < text.size() && !(text[j] == ' ' || text[j] == '\t' || text[j] == '\n' || text[j] == '\r')) ++j;
        std::string word(text.substr(i, j - i));
        i = j;

        std::string_view core = strip_punct(word);
        const std::string lowered = ascii_lower(core);
        if (redact_next) {
            // "Authorization: Bearer x": the scheme word stays, the credential after it goes.
            if (lowered == "bearer" || lowered == "basic") {
                out += word;
                continue;
            }
            redact_next = false;
            out += kMarker;
            continue;
        }
        if (looks_like_email(core)) {
            out += kMarker;
            continue;
        }
        if (lowered == "bearer" || lowered == "basic") {
            out += word;
            redact_next = true;
            continue;
        }
        // "token: abc" and "password:abc"
        if (auto colon = core.find(':'); colon != std::string_view::npos && colon > 0 &&
                                         core.find('/') == std::string_view::npos &&
                                         log::is_sensitive_key(core.substr(0, colon))) {
            if (colon + 1 == core.size()) {
                out += word;
                redact_next = true;
            } else {
                out += std::string(core.substr(0, colon + 1)) + std::string(kMarker);
            }
            continue;
        }
        if (redact_pairs(word)) {
            out += word;
            continue;
        }
        // Paths and URLs keep their structure; only a token-like piece between "/" goes.
        std::string rebuilt;
        bool changed = false;
        std::size_t s = 0;
        while (s <= word.size()) {
            std::size_t e = word.find('/', s);
            if (e == std::string::npos) e = word.size();
            std::string_view piece(word.data() + s, e - s);
            std::string_view piece_core = strip_punct(piece);
            if (looks_like_token(piece_core)) {
                const std::size_t lead = static_cast<std::size_t>(piece_core.data() - piece.data());
                rebuilt += std::string(piece.substr(0, lead)) + std::string(kMarker) +
                           std::string(piece.substr(lead + piece_core.size()));
                changed = true;
            } else {
                rebuilt += piece;
            }
            if (e < word.size()) rebuilt.push_back('/');
            s = e + 1;
        }
        out += changed ? rebuilt : word;
    }
    return out;
}

WebviewLogEvent webview_log_event(const WebviewLogPayload& payload) {
    WebviewLogEvent ev;
    if (payload.level == "error") ev.level = log::Level::Error;
    else if (payload.level == "warn") ev.level = log::Level::Warn;
    else if (payload.level == "debug") ev.level = log::Level::Debug;
    else ev.level = log::Level::Info;
    // The page relays outside texts (a website's error page inside an error text): bounded here.
    ev.message = log::bounded_text(redact_message(payload.message));
    // A std::map based value: compact text with its keys in ascending byte order.
    json redacted = log::redact_value(payload.fields);
    log::bound_texts(redacted);
    ev.fields = log::Fields::object();
    ev.fields["target"] = "webview";
    ev.fields["fields"] = redacted.dump();
    return ev;
}

void log_from_webview(const WebviewLogPayload& payload) {
    WebviewLogEvent ev = webview_log_event(payload);
    log::event(ev.level, kModule, ev.message, std::move(ev.fields));
}

}  // namespace velmar
