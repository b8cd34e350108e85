// The log viewer's reading of the log folder: newest file first, each read backwards in blocks. Files
// built from the input (of any bytes, some past one block or with a line around the longest one read,
// beside a folder, a link and a pipe of log names) must give the records a plain forward reading of
// the same files gives, with the same limit and `after` mark.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/json_read.hpp"
#include "launcher/general/log_commands.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace fs = std::filesystem;

namespace {

using velmar::fuzz::broken;

// A line longer than this is passed over (its "\r" counted).
constexpr std::size_t kMaxLine = 8 * 1024 * 1024;

const fs::path& folder() {
    static const fs::path dir = [] {
        fs::path d = velmar::fuzz::scratch_file("logs");
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

std::string file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<velmar::LogRecord> read_forward(const fs::path& dir, const velmar::LogRecentArgs& args) {
    const std::uint64_t cap = std::clamp<std::uint64_t>(args.limit.value_or(velmar::kLogRecentDefaultLimit), 1,
                                                        velmar::kLogRecentMaxLimit);
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with("launcher.log")) files.push_back(e.path());
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) { return a.native() > b.native(); });

    std::vector<velmar::LogRecord> newest_first;
    for (const auto& f : files) {
        std::error_code ec;
        if (!fs::is_regular_file(f, ec)) continue;
        const std::string text = file_text(f);
        std::vector<std::string> lines{""};
        for (char c : text) {
            if (c == '\n') lines.emplace_back();
            else lines.back() += c;
        }
        for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
            if (line->size() > kMaxLine) continue;
            if (!line->empty() && line->back() == '\r') line->pop_back();
            if (line->empty()) continue;
            auto value = velmar::read_json(*line);
            if (!value.ok() || !value.value->is_object()) continue;
            auto rec = velmar::log_record_from_line(*value.value);
            if (args.after && rec.t <= *args.after) return {newest_first.rbegin(), newest_first.rend()};
            newest_first.push_back(std::move(rec));
            if (newest_first.size() >= cap) return {newest_first.rbegin(), newest_first.rend()};
        }
    }
    return {newest_first.rbegin(), newest_first.rend()};
}

// A file's bytes: the input's text, repeated, with maybe one long line: of up to 512 KiB (past the
// read block), or, rarely since it is slow to read, about as long as the longest line read.
std::string content(velmar::fuzz::Input& in) {
    const std::uint8_t repeat = in.byte();
    const std::uint8_t long_line = in.byte();
    const std::uint16_t length_word = in.number<std::uint16_t>();
    const std::string_view piece = in.until('\0');
    std::string out;
    for (int i = 0; i < repeat % 80 + 1; ++i) out += piece;
    if (long_line % 8 == 1) {
        // A record whose message makes the line that long.
        const std::string head = R"({"level":"info","fields":{"message":")", tail = "\"}}";
        const bool longest = long_line == 0xF9;
        const std::size_t length = std::max(head.size() + tail.size(),
                                            longest ? kMaxLine - 2 + length_word % 5 : std::size_t{length_word} * 8);
        std::string line = head + std::string(length - head.size() - tail.size(), 'x') + tail;
        // At the start, in the middle or at the end of the file.
        const unsigned where = longest ? length_word / 5 % 3 : (long_line >> 6) % 3;
        const std::size_t at = where == 0 ? 0 : where == 1 ? out.size() / 2 : out.size();
        const bool start_of_line = at == 0 || out[at - 1] == '\n';
        out.insert(at, (start_of_line ? "" : "\n") + line + (at == out.size() ? "" : "\n"));
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    velmar::fuzz::Input in(data, size);
    const fs::path& dir = folder();
    for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());

    // The arguments: a limit (maybe), an `after` mark (maybe) up to a line feed.
    velmar::LogRecentArgs args;
    const std::uint8_t which = in.byte();
    const auto limit = in.number<std::uint16_t>();
    if (which & 1) args.limit = which & 2 ? limit : std::uint64_t{limit} << 20;
    const std::string_view after = in.until('\n');
    if (which & 4) args.after = std::string(after);

    static const char* const names[] = {"launcher.log", "launcher.log.2024-05-01", "launcher.log.2024-05-02",
                                        "launcher.log.1", "other.log", "launcher.lo"};
    const std::size_t files = in.byte() % 4;
    for (std::size_t i = 0; i < files; ++i) {
        const fs::path path = dir / names[in.byte() % 6];
        std::ofstream out(path, std::ios::binary | std::ios::app);
        const std::string bytes = content(in);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    // Entries of log names that are no regular file: a folder, a link to one of the files, a pipe.
    const std::uint8_t others = in.byte();
    if (others & 1) fs::create_directories(dir / "launcher.log.folder");
    if (others & 2) fs::create_symlink(names[(others >> 4) % 4], dir / "launcher.log.link");
    if (others & 4) ::mkfifo((dir / "launcher.log.pipe").c_str(), 0600);

    const auto got = velmar::log_recent_in(dir, args);
    const auto want = read_forward(dir, args);
    if (got.size() != want.size()) broken("another number of records");
    for (std::size_t i = 0; i < got.size(); ++i)
        if (!(got[i] == want[i])) broken("another record", got[i].msg);
    return 0;
}
