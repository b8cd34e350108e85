/*
 * Runs the built harness program as a separate process and compares its output with exact expected
 * lines. Each test writes its requests to a file, and run_harness starts the program through the
 * shell, waits for it to end and collects the output lines and exit code. Settings and logs live
 * in folders under the test's TempDir, so two runs on the same TempDir act like two starts of the
 * launcher. Tables with one answer for each request line go through expect_answers.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>

#include <date/date.h>

#include "tests/support/foundation_fixtures.hpp"

namespace velmar {
namespace {

using nlohmann::json;
using testing::read_file;
using testing::TempDir;

// The exit code stays -1 unless the command ended normally, so such a run can never pass for exit
// code 0.
struct Run {
    int exit_code = -1;
    std::vector<std::string> lines;
};

// Runs build/bin/velmar_harness with the input on its standard input, the locale variables cleared,
// APPDATA and LOCALAPPDATA under the folder, and extra "NAME=value" settings.
Run run_harness(const TempDir& dir, const std::string& input, const std::string& extra_env = "LANGUAGE=de_DE") {
    testing::write_file(dir / "in.jsonl", input);
    const std::string bin = std::string(VELMAR_BINARY_DIR) + "/bin/velmar_harness";
    // The clearing comes before the assignments, so extra_env can set one of the removed variables
    // again, as LANGUAGE and VELMAR_WEBSITE_BASE do. extra_env is not quoted, which lets one
    // string hold several settings separated by spaces.
    const std::string cmd = "env -u LANG -u LC_ALL -u LC_MESSAGES -u LANGUAGE -u VELMAR_WEBSITE_BASE "
                            "-u VELMAR_MULTI_INSTANCE -u VELMAR_GAME_INSTALL_DIR APPDATA='" + (dir / "r").string() +
                            "' LOCALAPPDATA='" + (dir / "l").string() + "' XDG_CONFIG_HOME='" + (dir / "x").string() +
                            "' " + extra_env + " '" + bin + "' < '" + (dir / "in.jsonl").string() + "' > '" +
                            (dir / "out.jsonl").string() + "' 2> '" + (dir / "err.txt").string() + "'";
    Run r;
    // The result is a wait status rather than the exit code itself, so it has to be unpacked
    // first.
    int status = std::system(cmd.c_str());
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // The newline that ends the output adds no extra entry, but an empty line within it would be
    // kept and upset the counts.
    std::istringstream out(read_file(dir / "out.jsonl"));
    std::string line;
    while (std::getline(out, line)) r.lines.push_back(line);
    return r;
}

// Kept as text because replies are compared byte for byte, member order included. Its language is
// "fr" although run_harness sets LANGUAGE=de_DE by default.
const char* kDefaultDocument =
    R"({"schemaVersion":1,"general":{"language":"fr","theme":"dark","startWithSystem":false,"minimizeToTray":false,)"
    R"("minimizeOnGameStart":true,"hardwareAcceleration":true,"voteReminder":true},"game":{"installLocation":null,)"
    R"("launchArgs":"","multiInstance":false,"autoConnect":"characterSelection"},"updates":{"autoUpdateGame":true,)"
    R"("channel":"stable"},"network":{"bandwidthMbps":0,"proxyMode":"auto","proxyHost":"","proxyPort":0,"proxyUser":""},)"
    R"("logs":{"showDebug":false,"followTail":true}})";

TEST(Harness, SettingsGetPrintsTheDefaultDocumentAndLogsToTheLogFolder) {
    TempDir dir;
    auto run = run_harness(dir, "{\"id\":1,\"cmd\":\"settings_get\"}\n");
    EXPECT_EQ(run.exit_code, 0);
    ASSERT_EQ(run.lines.size(), 1u);
    EXPECT_EQ(run.lines[0], std::string(R"({"id":1,"ok":)") + kDefaultDocument + "}");
    // One JSON log file for today's UTC date, holding the store's line.
    const std::string name = "launcher.log." + date::format("%F", date::floor<date::days>(std::chrono::system_clock::now()));
    const std::string log = read_file(dir / ("l/Velmar/logs/" + name));
    ASSERT_FALSE(log.empty()) << name;
    std::istringstream in(log);
    std::string line;
    bool found = false;
    while (std::getline(in, line)) {
        // Parsing throws on anything that is not JSON, so one stray line in the log fails the
        // test.
        auto j = json::parse(line);
        EXPECT_TRUE(j.contains("timestamp") && j.contains("level") && j.contains("fields") && j.contains("target"));
        // Accumulates over the lines, since the store's message may stand anywhere among the other
        // start-up lines.
        found |= j["fields"]["message"] == "no settings file — starting from defaults";
    }
    EXPECT_TRUE(found) << log;
    // Loading never writes the settings file.
    EXPECT_FALSE(std::filesystem::exists(dir / "r/com.velmar.launcher/launcher-settings.json"));
}

TEST(Harness, RequestsRepliesAndControlLines) {
    TempDir dir;
    // Eleven input lines give nine answers: the blank line is skipped in silence, and the request
    // after quit is never read.
    const std::string input =
        "{\"id\":\"a\",\"cmd\":\"Settings_get\"}\n"
        "\n"
        "not json\n"
        "{\"id\":2,\"cmd\":\"web_base_url\",\"bytes\":\"AAEC\"}\n"
        "{\"id\":3,\"cmd\":\"settings_save\",\"bytes\":\"AAEC\"}\n"
        "{\"id\":4,\"cmd\":\"settings_save\",\"args\":{\"next\":5}}\n"
        "{\"ctl\":\"sleep\",\"ms\":20}\n"
        "{\"ctl\":\"no_such_ctl\"}\n"
        "{\"id\":5}\n"
        "{\"ctl\":\"quit\"}\n"
        "{\"id\":6,\"cmd\":\"settings_get\"}\n";
    auto run = run_harness(dir, input, "LANGUAGE=en VELMAR_WEBSITE_BASE=http://127.0.0.1:1/");
    EXPECT_EQ(run.exit_code, 0);
    std::vector<json> lines;
    for (const auto& l : run.lines) lines.push_back(json::parse(l));
    ASSERT_EQ(lines.size(), 9u) << read_file(dir / "out.jsonl");
    // Command names are matched with their case, so Settings_get is unknown; its string id is
    // still echoed.
    EXPECT_EQ(run.lines[0], R"({"id":"a","err":"Command Settings_get not found"})");
    // A line that is not JSON offers no id to echo, so the answer carries null.
    EXPECT_TRUE(lines[1]["id"].is_null());
    EXPECT_TRUE(lines[1]["err"].is_string());
    EXPECT_EQ(run.lines[2], R"({"id":2,"ok":"http://127.0.0.1:1/"})");
    // The same bytes were accepted by web_base_url, which reads no arguments. settings_save needs
    // the key next, and a bytes payload has no keys.
    EXPECT_EQ(lines[3]["err"],
              "invalid args `next` for command `settings_save`: command settings_save expected a value for key next but "
              "the IPC call used a bytes payload");
    EXPECT_EQ(lines[4]["err"],
              "invalid args `next` for command `settings_save`: invalid type: integer `5`, expected struct LauncherSettings");
    EXPECT_EQ(run.lines[5], R"({"ctl":"sleep"})");
    EXPECT_EQ(lines[6]["ctl"], "no_such_ctl");
    EXPECT_TRUE(lines[6]["err"].is_string());
    // The line has an id but no command, so the error can still be tied to its request.
    EXPECT_EQ(lines[7]["id"], 5);
    EXPECT_TRUE(lines[7]["err"].is_string());
    EXPECT_EQ(run.lines[8], R"({"ctl":"quit"})");  // and nothing after it is read
}

// A bytes payload is standard base64 (padding optional, line breaks and spaces skipped) and nothing
// else: a text with any other byte is refused before the command runs.
TEST(Harness, BytesPayloadIsReadAsStrictBase64) {
    // For the unpadded cases: AAE is 18 bits, two whole bytes and two spare bits that are zero, so
    // it is taken. AAF ends in 000101, which leaves spare bits 01, so it is refused. The
    // line-break case writes \r\n as JSON escapes, so the request itself stays on one line.
    struct Case {
        const char* name;
        const char* bytes;  // as a JSON string's content
        bool taken;
    } cases[] = {
        {"padded", "AAEC", true},          {"unpadded", "AAE", true},
        {"broken into lines", "AA\\r\\nEC ", true},
        {"a UTF-8 letter", "AA\\u00e9", false},
        {"url-safe alphabet", "AA-_", false}, {"bits past the bytes", "AAF", false},
        {"padding inside", "AA=C", false},
    };
    TempDir dir;
    std::string input;
    int id = 0;
    // Ids count from 0 and so equal the index of the case, and the answers come back in that same
    // order.
    for (const auto& c : cases) input += "{\"id\":" + std::to_string(id++) + ",\"cmd\":\"web_base_url\",\"bytes\":\"" + c.bytes + "\"}\n";
    auto run = run_harness(dir, input, "LANGUAGE=en VELMAR_WEBSITE_BASE=http://127.0.0.1:1/");
    EXPECT_EQ(run.exit_code, 0);
    ASSERT_EQ(run.lines.size(), std::size(cases)) << read_file(dir / "out.jsonl");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto line = json::parse(run.lines[i]);
        // web_base_url takes no notice of the bytes, so an ok answer shows that decoding succeeded
        // and says nothing of the decoded content.
        if (cases[i].taken) EXPECT_EQ(line["ok"], "http://127.0.0.1:1/") << cases[i].name;
        else EXPECT_EQ(line["err"], "bytes is not valid base64") << cases[i].name;
    }
}

// One harness run fed every line of the table: each line gets its answer, in order.
template <typename Case, std::size_t N>
void expect_answers(const TempDir& dir, const Case (&cases)[N]) {
    // Answers are paired with requests by position, so each table entry must produce exactly one
    // output line. A blank line, or an entry that also emits an event, would shift the pairs; the
    // count check stops before comparing in that case.
    std::string input;
    for (const auto& c : cases) input += std::string(c.line) + "\n";
    auto run = run_harness(dir, input, "LANGUAGE=en VELMAR_WEBSITE_BASE=http://127.0.0.1:1/");
    EXPECT_EQ(run.exit_code, 0);
    ASSERT_EQ(run.lines.size(), N) << read_file(dir / "out.jsonl");
    for (std::size_t i = 0; i < N; ++i) EXPECT_EQ(run.lines[i], cases[i].answer) << cases[i].line;
}

// A member of a call's line given twice is refused, not the last one taken (a line naming web_base_url
// and then log_wipe deleted the logs), and so is an argument given twice in its payload.
TEST(Harness, AMemberGivenTwiceIsRefused) {
    // An id given twice is answered with null, since neither value is chosen. Case 6 passes the
    // line check and fails when the command reads its own arguments. Case 7 succeeds: repeats
    // inside an argument object that the command does not read, or in an unknown member of the
    // line, are let through.
    const struct {
        const char* line;
        const char* answer;
    } cases[] = {
        {R"({"id":1,"cmd":"log_recent","args":{"args":{"limit":1}},"args":{"args":{"limit":3}}})",
         R"({"id":1,"err":"invalid request line: duplicate field `args`"})"},
        {R"({"id":2,"cmd":"web_base_url","cmd":"log_wipe"})", R"({"id":2,"err":"invalid request line: duplicate field `cmd`"})"},
        {R"({"id":3,"id":4,"cmd":"web_base_url"})", R"({"id":null,"err":"invalid request line: duplicate field `id`"})"},
        {R"({"id":5,"cmd":"web_base_url","bytes":"AAEC","bytes":"AAEC"})",
         R"({"id":5,"err":"invalid request line: duplicate field `bytes`"})"},
        {R"({"id":6,"cmd":"log_recent","args":{"args":{"limit":1},"args":{"limit":3}}})",
         R"({"id":6,"err":"invalid args `args` for command `log_recent`: duplicate field `args`"})"},
        {R"({"id":7,"cmd":"web_base_url","args":{"x":1,"x":2},"extra":1,"extra":2})", R"({"id":7,"ok":"http://127.0.0.1:1/"})"},
    };
    TempDir dir;
    // An older log file as bait: had the second case run log_wipe, it would be gone at the end.
    testing::write_file(dir / "l/Velmar/logs/launcher.log.2020-01-01", "{}\n");
    expect_answers(dir, cases);
    EXPECT_TRUE(std::filesystem::exists(dir / "l/Velmar/logs/launcher.log.2020-01-01"));
}

// A control line is read by the same rule, all of it being the harness's: its name, a parameter or a
// member inside one given twice is refused and nothing runs ({"ctl":"session_set","ctl":"quit"} ran
// quit, and the input ended there).
TEST(Harness, AControlLineMemberGivenTwiceIsRefused) {
    // Control lines are stricter than calls: even the unknown parameter when may not repeat, and a
    // nested repeat is reported by its path, user/id. The last two entries get normal answers,
    // which shows that neither refused quit ended the input.
    const struct {
        const char* line;
        const char* answer;
    } cases[] = {
        {R"({"ctl":"session_set","ctl":"quit"})", R"({"ctl":null,"err":"invalid request line: duplicate field `ctl`"})"},
        {R"({"ctl":"sleep","ms":1,"ms":2})", R"({"ctl":"sleep","err":"invalid request line: duplicate field `ms`"})"},
        {R"({"ctl":"quit","when":1,"when":2})", R"({"ctl":"quit","err":"invalid request line: duplicate field `when`"})"},
        {R"({"ctl":"session_set","access_token":"a","expires_at":1,"user":{"id":1,"id":2}})",
         R"({"ctl":"session_set","err":"invalid request line: duplicate field `user/id`"})"},
        {R"({"ctl":"sleep","ms":1})", R"({"ctl":"sleep"})"},
        {R"({"id":1,"cmd":"web_base_url"})", R"({"id":1,"ok":"http://127.0.0.1:1/"})"},
    };
    TempDir dir;
    expect_answers(dir, cases);
}

TEST(Harness, SaveEmitsTheEventThenRepliesAndPersists) {
    TempDir dir;
    json next = json::parse(kDefaultDocument);
    // The saved document comes back with version 1: the expected text below is the default
    // document with nothing but the theme changed.
    next["schemaVersion"] = 7;
    next["general"]["theme"] = "light";
    // nlohmann::json sorts object members by name when dumped, so the request's order differs from
    // the document's. The replies must still come in the fixed order of kDefaultDocument.
    const std::string input = json{{"id", 1}, {"cmd", "settings_save"}, {"args", {{"next", next}}}}.dump() + "\n" +
                              "{\"id\":2,\"cmd\":\"settings_get\"}\n";
    auto run = run_harness(dir, input);
    ASSERT_EQ(run.lines.size(), 3u) << read_file(dir / "out.jsonl");
    std::string saved = kDefaultDocument;
    // Six characters are replaced, the word and both quotes, leaving the rest of the text
    // untouched for the exact comparisons.
    saved.replace(saved.find("\"dark\""), 6, "\"light\"");
    // The order is part of the check: the page hears of the change before the call that made it is
    // answered.
    EXPECT_EQ(run.lines[0], R"({"event":"launcher://settings-changed","payload":)" + saved + "}");
    EXPECT_EQ(run.lines[1], R"({"id":1,"ok":)" + saved + "}");
    EXPECT_EQ(run.lines[2], R"({"id":2,"ok":)" + saved + "}");
    const std::string file = read_file(dir / "r/com.velmar.launcher/launcher-settings.json");
    // Compared as parsed values, because the file's layout need not match the compact text of the
    // replies.
    EXPECT_EQ(json::parse(file), json::parse(saved));
    // The next start reads it back.
    auto again = run_harness(dir, "{\"id\":1,\"cmd\":\"settings_get\"}\n");
    ASSERT_EQ(again.lines.size(), 1u);
    EXPECT_EQ(again.lines[0], R"({"id":1,"ok":)" + saved + "}");
}

}  // namespace
}  // namespace velmar
