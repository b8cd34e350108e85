// kitpress's command line as a user meets it: texts, streams and exit statuses.

#include <gtest/gtest.h>

#include "packer/args.hpp"
#include "packer/run.hpp"
#include "packer_test_util.hpp"
#include "tests/support/special_files.hpp"

namespace {

using namespace packer_test;

// Each row holds an option, its value name and its help text. Row order is part of the check: the
// test searches for each row only after the line where the previous one was found, so a new option
// must be added here in the position where the help page prints it.
const char* const kHelpTexts[][3] = {
    {"--shared", "SHARED", "Shared cross-platform game tree (content/, data/, ui/, VavurInvoker.swf, ...)"},
    {"--windows-overlay", "WINDOWS_OVERLAY", "Windows overlay (Vavur.exe + \"Adobe AIR/\")"},
    {"--macos-overlay", "MACOS_OVERLAY", "macOS overlay (a Contents/ tree)"},
    {"--output", "OUTPUT", "Output dir; store/ and manifest-<version>.json land here"},
    {"--version", "VERSION", "Release version string, e.g. 1.0.0"},
    {"--chunk-store-base", "CHUNK_STORE_BASE", "Public base URL stamped into the manifest (must end with /)"},
    {"--sign-key", "SIGN_KEY", "ed25519 private key: 64 hex chars (32-byte seed)"},
    {"--upstream-store", "UPSTREAM_STORE",
     "Destination store (`<channel target>/store`): objects already there are not re-emitted. Omit for a cold, "
     "self-contained pack"},
    {"--hash-cache", "HASH_CACHE", "Persistent (path,size,mtime)->hash cache for warm builds"},
};

TEST(Cli, HelpPageListsEveryOptionInOrder) {
    auto r = run_process({kitpress_binary(), "--help"});
    ASSERT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    // The usage line names the program by its file name and the seven required options.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
              "Usage: kitpress [OPTIONS] --shared <SHARED> --windows-overlay <WINDOWS_OVERLAY> --macos-overlay "
              "<MACOS_OVERLAY> --output <OUTPUT> --version <VERSION> --chunk-store-base <CHUNK_STORE_BASE> "
              "--sign-key <SIGN_KEY>");
    // Search position, carried from row to row, so a line that is present but out of order counts
    // as not found.
    std::size_t at = 0;
    for (const auto& row : kHelpTexts) {
        std::string left = std::string(row[0]) + " <" + row[1] + ">";
        // The newline and six spaces tie the match to the start of an option line, because the
        // usage line also contains texts such as "--shared <SHARED>". The trailing space demands a
        // gap after the value name.
        std::size_t line = r.out.find("\n      " + left + " ", at);
        // This has to stop the test: with npos, line + 1 would wrap to 0 and the checks below
        // would read the wrong text.
        ASSERT_NE(line, std::string::npos) << left;
        // The match begins on the newline before the option, so the search for the line's end
        // starts one character later.
        std::size_t eol = r.out.find('\n', line + 1);
        std::string text = r.out.substr(line + 1, eol - line - 1);
        // Comparing the end of the line also proves that a long description, such as the one for
        // --upstream-store, is not wrapped onto a second line.
        EXPECT_TRUE(text.ends_with(std::string("  ") + row[2])) << text;
        // Stops on the newline itself, not after it, because the next row's pattern begins with
        // that newline.
        at = eol;
    }
    EXPECT_NE(r.out.find("\n  -h, --help ", at), std::string::npos);
    EXPECT_TRUE(r.out.find("Print help\n", at) != std::string::npos);
}

// One command line and the outcome it must have. Besides refusals (status 2), the rows cover help
// requests (status 0) and a run that starts and fails (status 1).
struct RefusalCase {
    const char* name;
    std::vector<std::string> args;  // after the program
    int exit_code;
    // Looked at only when help_on_stdout is false; for help rows the flag itself brings the check
    // that stderr is empty.
    const char* err_contains;  // empty: stderr must be empty
    bool help_on_stdout;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RefusalCase. Without it, a failing case would be printed as raw bytes instead of by name.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class CliTable : public ::testing::TestWithParam<RefusalCase> {};

// Has all seven required options, so the parser accepts it as it stands. The values are mere
// fillers: "s" does not exist in the empty folder where CliTable runs the program, which is what
// makes the RunFailure row fail.
const std::vector<std::string> kComplete = {"--shared", "s", "--windows-overlay", "w", "--macos-overlay", "m",
                                            "--output", "o", "--version", "1.0", "--chunk-store-base", "b",
                                            "--sign-key", "k"};

// Appends to a command line that is otherwise accepted, so the extra arguments are the only
// possible reason for a refusal.
std::vector<std::string> complete_with(std::vector<std::string> extra) {
    auto v = kComplete;
    v.insert(v.end(), extra.begin(), extra.end());
    return v;
}

TEST_P(CliTable, ExitStatusAndStreams) {
    const auto& c = GetParam();
    std::vector<std::string> argv = {kitpress_binary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    TempDir dir;  // nothing may be written into the working folder by a refused command line
    auto r = run_process(argv, dir.path());
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    if (c.help_on_stdout) {
        EXPECT_TRUE(r.out.starts_with("Usage: kitpress ")) << r.out;
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.err_contains), std::string::npos) << r.err;
        // Only a refused command line (status 2) is followed by the usage and a pointer to --help;
        // a failed run (status 1) prints its report, for which these checks are skipped.
        if (c.exit_code == 2) {
            EXPECT_NE(r.err.find("\nUsage: kitpress "), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("--help"), std::string::npos) << r.err;
        }
    }
    // Holds for the RunFailure row too: its relative output "o" must not have been created.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Rows without complete_with lack required options on purpose: {"--shared="} must be refused for
// its empty value, not for what is missing. The quotes in the expected text tell the two apart,
// since the list of missing options is unquoted. GivenTwice mixes "--output o" with "--output=o2",
// so both spellings count as the same option. The row names become test name suffixes, so they
// must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliTable,
    ::testing::Values(
        RefusalCase{"NoArguments", {}, 2, "--sign-key <SIGN_KEY>", false},
        RefusalCase{"HelpWithIncompleteLine", {"--shared", "s", "--help"}, 0, "", true},
        RefusalCase{"ShortHelp", {"-h"}, 0, "", true},
        RefusalCase{"RefusalBeforeHelpWins", {"--bogus", "--help"}, 2, "'--bogus'", false},
        RefusalCase{"VersionWithoutValue", {"--version"}, 2, "'--version <VERSION>'", false},
        RefusalCase{"ShortVersionFlag", {"-V"}, 2, "'-V'", false},
        RefusalCase{"UnknownOption", complete_with({"--verbose", "x"}), 2, "'--verbose'", false},
        RefusalCase{"PositionalArgument", complete_with({"extra"}), 2, "'extra'", false},
        RefusalCase{"GivenTwice", complete_with({"--output=o2"}), 2, "'--output <OUTPUT>' cannot be used multiple", false},
        RefusalCase{"EmptyPath", {"--shared="}, 2, "'--shared <SHARED>'", false},
        RefusalCase{"InvalidUtf8Text", {"--version", "1.\xff"}, 2, "UTF-8", false},
        RefusalCase{"VersionWithSlash", {"--version", "../1.0"}, 2, "'--version <VERSION>'", false},
        RefusalCase{"VersionWithBackslash", {"--version=1\\0"}, 2, "'--version <VERSION>'", false},
        RefusalCase{"VersionWithDots", {"--version=1..0"}, 2, "'--version <VERSION>'", false},
        // Accepted command lines that then fail in the run: status 1 with the report.
        RefusalCase{"RunFailure", kComplete, 1, "Error: IO error for operation on s: ", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Cli, MissingOptionsAreNamedTogether) {
    auto r = run_process({kitpress_binary(), "--shared", "s", "--output", "o"});
    EXPECT_EQ(r.exit_code, 2);
    for (const char* missing : {"--windows-overlay <WINDOWS_OVERLAY>", "--macos-overlay <MACOS_OVERLAY>",
                                "--version <VERSION>", "--chunk-store-base <CHUNK_STORE_BASE>", "--sign-key <SIGN_KEY>"}) {
        // The line break and two spaces select an entry of the missing list; the usage line names
        // every required option, so a plain search would match there.
        EXPECT_NE(r.err.find(std::string("\n  ") + missing), std::string::npos) << missing;
    }
    EXPECT_EQ(r.err.find("\n  --shared <SHARED>"), std::string::npos);
}

TEST(Cli, ValuesFillTheirFieldsUnchanged) {
    // Calls the parser directly, without a process. The arguments exclude the program name, which
    // is passed separately. They mix "--name=value" with "--name value" and include values that
    // are easy to mangle: a lone "-", a space with a trailing slash, and an empty base URL, which
    // is accepted here although an empty path is refused.
    auto parsed = kitpress::parse_command_line(
        {"--hash-cache=c.json", "--version", "1.2.3", "--chunk-store-base=", "--shared", "a b/", "--windows-overlay",
         "-", "--macos-overlay=m", "--output", "out", "--sign-key", "key", "--upstream-store", "up"},
        "kitpress");
    ASSERT_EQ(parsed.kind, kitpress::ParsedCommandLine::Kind::Run) << parsed.text;
    const auto& a = parsed.args;
    EXPECT_EQ(a.shared, "a b/");
    EXPECT_EQ(a.windows_overlay, "-");
    EXPECT_EQ(a.macos_overlay, "m");
    EXPECT_EQ(a.output, "out");
    EXPECT_EQ(a.version, "1.2.3");
    EXPECT_EQ(a.chunk_store_base, "");
    EXPECT_EQ(a.sign_key, "key");
    EXPECT_EQ(a.upstream_store, fs::path("up"));
    EXPECT_EQ(a.hash_cache, fs::path("c.json"));

    auto bare = kitpress::parse_command_line(kComplete, "kitpress");
    ASSERT_EQ(bare.kind, kitpress::ParsedCommandLine::Kind::Run);
    // Options left out stay unset, which is distinct from being set to an empty path.
    EXPECT_FALSE(bare.args.upstream_store);
    EXPECT_FALSE(bare.args.hash_cache);
}

TEST(Cli, ErrorReportLayout) {
    using velmar::Error;
    // The outermost context follows "Error:", and the rest are causes from outer to inner. A
    // single cause is indented by four spaces without a number; two or more are numbered from 0.
    // Further lines of a numbered cause are indented by seven spaces, four plus the width of "1:
    // ", to line up with its text.
    EXPECT_EQ(kitpress::format_error_report(Error("sign key must be 32 bytes (64 hex chars)")),
              "Error: sign key must be 32 bytes (64 hex chars)\n");
    EXPECT_EQ(kitpress::format_error_report(Error("No such file or directory").context("reading sign key k")),
              "Error: reading sign key k\n\nCaused by:\n    No such file or directory\n");
    EXPECT_EQ(kitpress::format_error_report(Error("root cause").context("middle").context("outer")),
              "Error: outer\n\nCaused by:\n    0: middle\n    1: root cause\n");
    EXPECT_EQ(kitpress::format_error_report(Error("line one\nline two").context("mid").context("outer")),
              "Error: outer\n\nCaused by:\n    0: mid\n    1: line one\n       line two\n");
    EXPECT_EQ(kitpress::format_error_report(Error("line one\nline two").context("outer")),
              "Error: outer\n\nCaused by:\n    line one\n    line two\n");
}

// A pipe named as the key or the hash cache is not read (that would wait for a writer): the report
// names it, and the run ends at once.
TEST(Cli, APipeInPlaceOfAnInputFileIsNamedInTheReport) {
    TempDir dir;
    Build b = make_build_dirs(dir.path());
    write_file(b.shared / "a.txt", "a");
    const fs::path pipe = dir / "pipe";
    velmar::testing::make_fifo(pipe);
    velmar::testing::Watchdog dog("kitpress reading a pipe");
    auto as_key = b.args();
    // Relies on b.args() ending with the value of --sign-key; an argument added after it would
    // make this replace the wrong one.
    as_key.back() = pipe.string();
    auto r = run_process(as_key);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "collected 1 source files\nError: reading sign key " + pipe.string() + "\n\nCaused by:\n    " +
                         pipe.string() + " is not a regular file\n");
    auto as_cache = b.args();
    as_cache.insert(as_cache.end(), {"--hash-cache", pipe.string()});
    r = run_process(as_cache);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "collected 1 source files\nError: " + pipe.string() + " is not a regular file\n");
    // The name must match the version that b.args() passes, or this check would pass whatever the
    // run wrote.
    EXPECT_FALSE(fs::exists(b.output / "manifest-1.0.0.json"));
}

TEST(Cli, CollectionFailureReportsAndWritesNothing) {
    TempDir dir;
    Build b = make_build_dirs(dir.path());
    // fs::remove deletes a folder only when it is empty, so this depends on make_build_dirs
    // leaving the Windows tree without files.
    fs::remove(b.windows);
    auto r = run_process(b.args());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    const std::string path = b.windows.string();
    // The system's message appears twice, once inside the outer message and once as its cause. No
    // "collected" line comes first, because the run fails while collecting.
    EXPECT_EQ(r.err, "Error: IO error for operation on " + path +
                         ": No such file or directory\n\nCaused by:\n    No such file or directory\n");
    EXPECT_FALSE(fs::exists(b.output));
}

}  // namespace

// A source file whose destination no launcher installs (it would fail every install for good, or write
// outside the install root) is refused before anything is written: exit 1, the report names the file
// and says why.
TEST(Cli, AFileNoLauncherCouldInstallIsRefusedBeforeAnythingIsWritten) {
    struct Case {
        const char* name;
        const char* tree;  // "shared", "windows" or "macos"
        // The three strings follow one file through the run: the name on disk, the name as the
        // report shows it with control characters escaped, and the install path. The shared and
        // Windows trees land under app/, the macOS tree under Vavur.app/, and backslashes become
        // slashes, so "..\..\evil.txt" turns into "app/../../evil.txt".
        std::string file;  // below the tree
        std::string shown_file;
        std::string destination;
        const char* why;
    };
    // At 100 bytes the name can be created on disk; it passes the 255-byte limit only after the
    // replacement.
    const std::string invalid(100, '\xff');  // not UTF-8: each byte becomes U+FFFD, 300 bytes of name
    std::string replaced;
    for (int i = 0; i < 100; ++i) replaced += "\xef\xbf\xbd";
    const Case cases[] = {
        {"a tab in a file name", "windows", "Adobe AIR/a\tb.dll", "Adobe AIR/a\\u0009b.dll", "app/Adobe AIR/a\\u0009b.dll",
         "a name in it holds a control character"},
        {"a line feed in a folder name", "shared", "ui\nx/a.css", "ui\\u000Ax/a.css", "app/ui\\u000Ax/a.css",
         "a name in it holds a control character"},
        {"a control character on macOS only", "macos", "Contents/a\x01", "Contents/a\\u0001",
         "Vavur.app/Contents/a\\u0001", "a name in it holds a control character"},
        {"a colon", "shared", "data/c:x.txt", "data/c:x.txt", "app/data/c:x.txt", "it would leave the install root"},
        {"backslashes that climb out", "shared", "..\\..\\evil.txt", "..\\..\\evil.txt", "app/../../evil.txt",
         "it would leave the install root"},
        {"a name that grows past 255 bytes", "shared", invalid, replaced, "app/" + replaced,
         "a name in it is longer than 255 bytes"},
        {"a name that ends as a folder", "windows", ".\\", ".\\", "app/./", "it names no file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Build b = make_build_dirs(dir.path());
        // An installable file sits beside the bad one, so the case shows that a single bad file
        // stops the whole pack.
        write_file(b.shared / "fine.txt", "an installable file");
        // A string_view makes the comparisons below compare text; on plain const char* they would
        // compare addresses.
        const std::string_view which = c.tree;
        const fs::path tree = which == "shared" ? b.shared : which == "windows" ? b.windows : b.macos;
        write_file(tree / c.file, "x");
        auto r = run_process(b.args());
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Error: " + tree.string() + "/" + c.shown_file + " cannot be packed: no launcher could install it\n\n"
                             "Caused by:\n    invalid destination path " + c.destination + ": " + c.why + "\n");
        EXPECT_FALSE(fs::exists(b.output));
    }
}
