/*
 * Builds small log folders on disk and checks which records log_recent_in returns from them, and
 * in what order. The helpers form a chain: ts makes a timestamp, line wraps it in a JSON record,
 * write_lines stores such records as a file, and messages reduces the result to its texts for
 * comparison. Each test works in a temporary folder of its own, so file names can repeat between
 * tests. Other tests cover the functions that decode the arguments, build a record from one parsed
 * line and turn a record back into JSON.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "launcher/general/log_commands.hpp"
#include "tests/support/foundation_fixtures.hpp"
#include "tests/support/special_files.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using velmar::LogRecentArgs;
using velmar::LogRecord;
using velmar::log_recent_in;
using velmar::testing::TempDir;

namespace {

// Both fields are zero-padded, so comparing two of these strings as text gives their order in
// time. ts(14, 2) gives 2025-03-14T10:00:00.000002Z. The micro value must stay below 1000000, or
// the fraction grows wider and that order is lost.
std::string ts(int day, int micro) { return fmt::format("2025-03-{:02}T10:00:00.{:06}Z", day, micro); }

// dump() without an indent puts the object on one physical line and escapes a newline inside msg,
// so one call is one log line. It throws on invalid UTF-8, so broken bytes have to be put in after
// this call.
std::string line(const std::string& t, const std::string& msg, const std::string& level = "INFO") {
    json j = {{"timestamp", t}, {"level", level}, {"fields", {{"message", msg}}}, {"target", "velmar_launcher_lib"}};
    return j.dump();
}

void write_lines(const fs::path& p, const std::vector<std::string>& lines, const std::string& eol = "\n") {
    std::string text;
    for (const auto& l : lines) text += l + eol;
    velmar::testing::write_file(p, text);
}

std::vector<std::string> messages(const std::vector<LogRecord>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r.msg);
    return out;
}

// Two days: 03-14 has a1..a3, 03-15 has b1..b2; the bare launcher.log holds the oldest line.
struct TwoDays : ::testing::Test {
    TempDir dir;
    void SetUp() override {
        write_lines(dir.path() / "launcher.log.2025-03-14", {line(ts(14, 1), "a1"), line(ts(14, 2), "a2"), line(ts(14, 3), "a3")});
        write_lines(dir.path() / "launcher.log.2025-03-15", {line(ts(15, 1), "b1"), line(ts(15, 2), "b2")});
        write_lines(dir.path() / "launcher.log", {line(ts(13, 1), "old")});
        write_lines(dir.path() / "other.log", {line(ts(16, 1), "not a log file")});
    }
};

}  // namespace

TEST_F(TwoDays, OrderCapacityAndAfter) {
    struct Case {
        const char* name;
        LogRecentArgs args;
        std::vector<std::string> want;
    };
    // The mark in after is exclusive and compared as text. With ts(14, 1) the records left are a2,
    // a3, b1 and b2, and a limit of 2 then keeps the newest two. The bare date 2025-03-15 is a
    // prefix of that day's timestamps, so it sorts before them and after those of the 14th.
    const std::vector<Case> cases = {
        {"everything, oldest first", {}, {"old", "a1", "a2", "a3", "b1", "b2"}},
        {"capacity keeps the newest", {3, std::nullopt}, {"a3", "b1", "b2"}},
        {"limit 0 means one", {0, std::nullopt}, {"b2"}},
        {"after the newest is empty", {std::nullopt, ts(15, 2)}, {}},
        {"one microsecond earlier gives the newest", {std::nullopt, ts(15, 1)}, {"b2"}},
        {"after reaches into the older file", {std::nullopt, ts(14, 2)}, {"a3", "b1", "b2"}},
        {"after with capacity", {2, ts(14, 1)}, {"b1", "b2"}},
        {"a proper prefix sorts first", {std::nullopt, "2025-03-15"}, {"b1", "b2"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(messages(log_recent_in(dir.path(), c.args)), c.want) << c.name;
    }
}

TEST(LogRecent, CapacityBounds) {
    TempDir dir;
    std::vector<std::string> lines;
    // The seconds stay 00, since i never reaches 1000000, and the fraction equals i. The last line
    // is therefore .050009, and the newest five start at .050005.
    for (int i = 0; i < 50010; ++i) lines.push_back(line(fmt::format("2025-03-14T10:00:{:02}.{:06}Z", i / 1000000, i % 1000000), "m"));
    write_lines(dir.path() / "launcher.log.2025-03-14", lines);
    // Without a limit the newest 2000 records come back. A limit of 100000 is cut to 50000, and
    // the file holds ten lines more than that so the cut shows.
    EXPECT_EQ(log_recent_in(dir.path(), {}).size(), 2000u);
    EXPECT_EQ(log_recent_in(dir.path(), {100000, std::nullopt}).size(), 50000u);
    auto few = log_recent_in(dir.path(), {5, std::nullopt});
    ASSERT_EQ(few.size(), 5u);
    EXPECT_EQ(few.back().t, "2025-03-14T10:00:00.050009Z");
    EXPECT_EQ(few.front().t, "2025-03-14T10:00:00.050005Z");
}

TEST(LogRecent, MissingFolderGivesEmptyList) {
    TempDir dir;
    EXPECT_TRUE(log_recent_in(dir.path() / "absent", {}).empty());
}

TEST(LogRecent, SkipsMalformedLinesAndUnreadableEntries) {
    TempDir dir;
    // The bad lines fail in different ways: one is empty, one is not JSON, two are valid JSON but
    // not objects, and one holds a byte that UTF-8 does not allow. The \r\n ending checks that the
    // carriage return does not spoil the good lines.
    write_lines(dir.path() / "launcher.log.2025-03-15",
               {line(ts(15, 1), "first"), "", "not json", "[1,2,3]", "\"text\"", std::string("{\"timestamp\":\"x\xff\"}"),
                line(ts(15, 2), "second")},
               "\r\n");
    // A folder that carries a log file's name is listed but cannot be read.
    fs::create_directories(dir.path() / "launcher.log.2025-03-16");
    auto got = log_recent_in(dir.path(), {});
    EXPECT_EQ(messages(got), (std::vector<std::string>{"first", "second"}));
}

// A line holding a character cut short (as a write cut short when the disk filled leaves one) is passed
// over like any malformed line; the rest of that day stays readable, to the viewer's first load and to
// its tail poll, rather than the whole day's file being passed over.
TEST(LogRecent, ALineCutInsideACharacterHidesOnlyItself) {
    TempDir dir;
    write_lines(dir.path() / "launcher.log.2025-03-14", {line(ts(14, 1), "yesterday")});
    const std::string cut = line(ts(15, 2), "install failed — disk full");
    // The dash takes three bytes in UTF-8, and find(...) + 2 keeps the first two, so the line ends
    // inside a character. The rest of its JSON text is lost with it, and the newline added here
    // lets the next record start on its own line.
    velmar::testing::write_file(dir.path() / "launcher.log.2025-03-15",
                                line(ts(15, 1), "before") + "\n" + cut.substr(0, cut.find("\xe2\x80\x94") + 2) + "\n" +
                                    line(ts(15, 3), "after") + "\n");
    EXPECT_EQ(messages(log_recent_in(dir.path(), {})), (std::vector<std::string>{"yesterday", "before", "after"}));
    EXPECT_EQ(messages(log_recent_in(dir.path(), {500, ts(15, 1)})), (std::vector<std::string>{"after"}));
}

// A pipe, a socket or a device named like a log file is passed over at once: reading a pipe would hold
// the event loop (the window, its page, its debugging port) until someone writes to it.
TEST(LogRecent, SpecialFilesNamedLikeLogsArePassedOverAtOnce) {
    TempDir dir;
    write_lines(dir.path() / "launcher.log.2025-03-15", {line(ts(15, 1), "kept")});
    velmar::testing::make_fifo(dir.path() / "launcher.log.2025-03-16");
    velmar::testing::make_socket_file(dir.path() / "launcher.log.2025-03-17");
    // The link leads to a device that yields zero bytes without end and without a newline, so a
    // reader would find neither a finished line nor the end of the file.
    fs::create_symlink("/dev/zero", dir.path() / "launcher.log.2025-03-18");
    velmar::testing::Watchdog dog("log_recent with a pipe in the log folder");
    EXPECT_EQ(messages(log_recent_in(dir.path(), {})), (std::vector<std::string>{"kept"}));
    // A wipe that cannot delete them never opens them for writing (a pipe would wait for a reader).
    EXPECT_EQ(velmar::log_wipe_in(dir.path(), [](const fs::path&) { return false; }), 0u);
    // The callback refused each deletion, so the wipe counted 0 files, yet it still emptied the
    // ordinary log in place.
    EXPECT_EQ(fs::file_size(dir.path() / "launcher.log.2025-03-15"), 0u);
    EXPECT_EQ(fs::status(dir.path() / "launcher.log.2025-03-16").type(), fs::file_type::fifo);
}

TEST(LogRecent, LastLineWithoutNewlineAndPartialLine) {
    TempDir dir;
    {
        std::ofstream f(dir.path() / "launcher.log.2025-03-15", std::ios::binary);
        f << line(ts(15, 1), "complete") << "\n" << line(ts(15, 2), "unterminated");
    }
    EXPECT_EQ(messages(log_recent_in(dir.path(), {})), (std::vector<std::string>{"complete", "unterminated"}));
    {
        std::ofstream f(dir.path() / "launcher.log.2025-03-15", std::ios::binary | std::ios::app);
        // The leading newline ends the line that was left open, so the record "unterminated" stays
        // whole and only the new fragment fails to parse.
        f << "\n{\"timestamp\":\"2025-03-15T10:00:00.000003Z\",\"lev";  // the writer is mid-line
    }
    EXPECT_EQ(messages(log_recent_in(dir.path(), {})), (std::vector<std::string>{"complete", "unterminated"}));
}

TEST(LogRecent, LineWithoutTimestampStopsAScanWithAfter) {
    TempDir dir;
    // The scan runs from the newest line back. It takes "newest", then meets a record whose
    // missing timestamp reads as empty text, which sorts before the mark and ends the scan. The
    // first line is never reached, although its ts(15, 9) is later than the mark.
    write_lines(dir.path() / "launcher.log.2025-03-15",
               {line(ts(15, 9), "later but older in the file"), json{{"fields", {{"message", "no time"}}}}.dump(),
                line(ts(15, 5), "newest")});
    EXPECT_EQ(messages(log_recent_in(dir.path(), {std::nullopt, ts(15, 1)})), (std::vector<std::string>{"newest"}));
}

TEST(LogRecent, LinesSpanningBlocksAndOverlongLines) {
    TempDir dir;
    const std::string big(200 * 1024, 'x');   // wider than one read block
    const std::string huge(9 * 1024 * 1024, 'y');  // beyond what a line may hold
    json with_big = {{"timestamp", ts(15, 2)}, {"level", "INFO"}, {"fields", {{"message", "big"}, {"blob", big}}}};
    write_lines(dir.path() / "launcher.log.2025-03-15",
               {line(ts(15, 1), "before"), "{\"fields\":{\"message\":\"" + huge + "\"}}", with_big.dump(), line(ts(15, 3), "after")});
    auto got = log_recent_in(dir.path(), {});
    ASSERT_EQ(messages(got), (std::vector<std::string>{"before", "big", "after"}));
    EXPECT_EQ(got[1].fields.at("blob").get<std::string>().size(), big.size());
}

TEST(LogRecord, BuildingRules) {
    struct Case {
        const char* name;
        json line;
        LogRecord want;
    };
    // The source comes from a text target inside fields, which is then taken out of the fields,
    // and otherwise from the outer target. There the launcher's own prefix is cut only when ::
    // follows it: velmar_launcher_lib::game::download gives game, while velmar_launcher_libx::y
    // gives launcher. A target such as hyper::client::pool is kept whole.
    const std::vector<Case> cases = {
        {"area field wins",
         {{"timestamp", "T"}, {"level", "WARN"}, {"fields", {{"message", "m"}, {"target", "download"}, {"attempt", 2}}},
          {"target", "velmar_launcher_lib::game::download"}},
         {"T", "warn", "download", "m", {{"attempt", 2}}}},
        {"module gives its first part",
         {{"level", "DEBUG"}, {"fields", {{"message", "m"}}}, {"target", "velmar_launcher_lib::game::download"}},
         {"", "debug", "game", "m", json::object()}},
        {"bare prefix is the launcher",
         {{"fields", {{"message", "m"}}}, {"target", "velmar_launcher_lib"}},
         {"", "info", "launcher", "m", json::object()}},
        {"prefix without :: is the launcher",
         {{"fields", json::object()}, {"target", "velmar_launcher_libx::y"}},
         {"", "info", "launcher", "", json::object()}},
        {"another component stays whole",
         {{"fields", json::object()}, {"target", "hyper::client::pool"}},
         {"", "info", "hyper::client::pool", "", json::object()}},
        {"no target at all", {{"level", "ERROR"}}, {"", "error", "launcher", "", json::object()}},
        {"numeric level reads as info", {{"level", 3}, {"fields", {{"message", 5}}}}, {"", "info", "launcher", "", json::object()}},
        {"empty level stays empty", {{"level", ""}}, {"", "", "launcher", "", json::object()}},
        {"fields as text", {{"fields", "raw"}, {"target", "velmar_launcher_lib::http"}}, {"", "info", "http", "", "raw"}},
        {"non-text target entry is removed and skipped",
         {{"fields", {{"message", "m"}, {"target", 7}, {"b", 1}, {"a", 2}}}, {"target", "other"}},
         {"", "info", "other", "m", {{"a", 2}, {"b", 1}}}},
    };
    for (const auto& c : cases) EXPECT_EQ(velmar::log_record_from_line(c.line), c.want) << c.name;

    const auto j = velmar::log_record_to_json({"T", "info", "s", "m", {{"b", 1}, {"a", 2}}});
    // Comparing the dumped text pins the key order too: the outer keys come in this fixed order,
    // while those inside fields are sorted, so b, a goes in and a, b comes out.
    EXPECT_EQ(j.dump(), R"({"t":"T","level":"info","src":"s","msg":"m","fields":{"a":2,"b":1}})");
}

TEST(LogRecentArgs, Decoding) {
    auto a = velmar::log_recent_args_from_json(json{{"limit", 5}, {"after", "T"}, {"extra", true}});
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->limit, 5u);
    EXPECT_EQ(a->after, "T");
    // An explicit null counts the same as a key that is not there.
    auto none = velmar::log_recent_args_from_json(json{{"limit", nullptr}, {"after", nullptr}});
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->limit);
    EXPECT_FALSE(none->after);
    const std::vector<std::pair<json, std::string>> bad = {
        {json{{"limit", -1}}, "invalid value: integer `-1`, expected u64"},
        {json{{"limit", 1.5}}, "invalid type: floating point `1.5`, expected u64"},
        {json{{"after", 3}}, "invalid type: integer `3`, expected a string"},
        {json("x"), "invalid type: string \"x\", expected struct LogRecentArgs"},
    };
    for (const auto& [in, want] : bad) {
        auto r = velmar::log_recent_args_from_json(in);
        ASSERT_FALSE(r.ok()) << in.dump();
        EXPECT_EQ(r.error().message(), want);
    }
}

// The tail is read from the end: a huge older part of the file is never touched once the capacity or
// the mark is reached (a sparse 64 GiB prefix would not fit in memory).
TEST(LogRecent, ReadsOnlyTheTailItNeeds) {
    TempDir dir;
    const fs::path file = dir.path() / "launcher.log.2025-03-15";
    {
        std::ofstream f(file, std::ios::binary);
        f << line(ts(15, 0), "head") << "\n";
    }
    // Growing the file leaves a hole that reads as zero bytes. The ull suffix matters, because 64
    // GiB does not fit in a 32-bit int.
    fs::resize_file(file, 64ull << 30);
    {
        std::ofstream f(file, std::ios::binary | std::ios::app);
        // The first newline closes the run of zero bytes, so t1 starts on a line of its own.
        f << "\n" << line(ts(15, 1), "t1") << "\n" << line(ts(15, 2), "t2") << "\n" << line(ts(15, 3), "t3") << "\n";
    }
    EXPECT_EQ(messages(log_recent_in(dir.path(), {2, std::nullopt})), (std::vector<std::string>{"t2", "t3"}));
    EXPECT_EQ(messages(log_recent_in(dir.path(), {std::nullopt, ts(15, 1)})), (std::vector<std::string>{"t2", "t3"}));
}
