/*
 * Loads .env files from a temporary folder and then looks at the process environment to see what
 * they set. load_env_file handles one file and returns whether it was read, while load_env_search
 * chooses among the executable's folder and the working folder with its parents. Files that are
 * refused show up in an optional passed-over list, with a reason that the cases compare word for
 * word. The environment belongs to the whole process, so the fixture clears the VT_ names around a
 * test, and the table cases clear them again between rows.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/app/env_file.hpp"
#include "tests/support/foundation_fixtures.hpp"
#include "tests/support/special_files.hpp"

namespace fs = std::filesystem;
using velmar::app::EnvFilePassedOver;
using velmar::app::load_env_file;
using velmar::app::load_env_search;

namespace {

// Variables the cases use; each test starts with all of them unset.
const std::vector<std::string> kVars = {"VT_A", "VT_B", "VT_C", "VT_D", "VT_E", "VT_F", "VT_G", "VT_H"};

class EnvFileTest : public ::testing::Test {
protected:
    // A value left over from the calling shell would win over the file, so a case could fail or
    // pass for the wrong reason.
    void SetUp() override {
        for (const auto& v : kVars) ::unsetenv(v.c_str());
    }
    void TearDown() override {
        for (const auto& v : kVars) ::unsetenv(v.c_str());
    }
    // The mode is set explicitly after writing, so the umask has no say in it. The default is
    // owner read and write only, because a file writable by group or others is refused. Writing
    // the same name again replaces both text and mode.
    fs::path write(const fs::path& rel, const std::string& text, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
        fs::path p = dir_ / rel;
        velmar::testing::write_file(p, text);
        fs::permissions(p, perms);
        return p;
    }
    // Unset gives nullopt and set-but-empty gives "", a difference the cases depend on.
    static std::optional<std::string> var(const char* name) { return velmar::testing::get_env(name); }
    velmar::testing::TempDir tmp_;
    // Members are initialised in the order of declaration, so tmp_ must stay above dir_.
    const fs::path dir_ = tmp_.path();
};

// In expected, nullopt means the variable must stay unset; a name that is not listed is not
// checked. The text is a std::string so that it can hold a NUL.
struct LineCase {
    const char* name;
    std::string text;
    std::map<std::string, std::optional<std::string>> expected;
};

TEST_F(EnvFileTest, LinesSetTheVariablesTheyName) {
    // The NUL row passes its length, 17 bytes (9 for the first line, 8 for the second), because a
    // plain literal would end at the NUL and lose the VT_B line.
    const std::vector<LineCase> cases = {
        {"trims around name, equals and value", " \tVT_A \t=\t  some value  \t\n", {{"VT_A", "some value"}}},
        {"value keeps further equals signs", "VT_A=a=b = c\n", {{"VT_A", "a=b = c"}}},
        {"quotes and number signs are part of the value", "VT_A=\"quoted\"\nVT_B=v # not a comment\n",
         {{"VT_A", "\"quoted\""}, {"VT_B", "v # not a comment"}}},
        {"comments, blank and malformed lines set nothing, later lines still apply",
         "# VT_A=x\n   \nVT_B=\n=value\nno equals here\n \t# VT_C=y\nVT_D=kept\n",
         {{"VT_A", std::nullopt}, {"VT_B", std::nullopt}, {"VT_C", std::nullopt}, {"VT_D", "kept"}}},
        {"the first line naming a variable wins", "VT_A=first\nVT_A=second\n", {{"VT_A", "first"}}},
        {"CRLF line ends give the same variables", "VT_A=one\r\nVT_B=two\r\n", {{"VT_A", "one"}, {"VT_B", "two"}}},
        {"a lone carriage return inside a line is trimmed only at the ends", "VT_A=x\ry\n", {{"VT_A", "x\ry"}}},
        {"the last line needs no line end", "VT_A=1\nVT_B=2", {{"VT_A", "1"}, {"VT_B", "2"}}},
        {"a byte-order mark does not swallow the first name", "\xEF\xBB\xBFVT_A=bom\nVT_B=after\n",
         {{"VT_A", "bom"}, {"VT_B", "after"}}},
        {"Unicode white space is trimmed", "\xC2\xA0VT_A\xE3\x80\x80=\xE2\x80\x83v\xC2\xA0\n", {{"VT_A", "v"}}},
        {"a NUL inside a value skips that line only", std::string("VT_A=a\0b\nVT_B=ok\n", 17),
         {{"VT_A", std::nullopt}, {"VT_B", "ok"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A variable that is already set is kept, so VT_A from one row would hide what the next
        // row's file does.
        for (const auto& v : kVars) ::unsetenv(v.c_str());
        auto file = write(".env", c.text);
        // True means the file was read, even when some of its lines set nothing.
        EXPECT_TRUE(load_env_file(file));
        for (const auto& [name, value] : c.expected) EXPECT_EQ(var(name.c_str()), value) << name;
    }
}

TEST_F(EnvFileTest, TheEnvironmentWinsEvenWithAnEmptyValue) {
    ::setenv("VT_A", "", 1);
    ::setenv("VT_B", "from-env", 1);
    // VT_C shows that the file was applied, so the other two kept their values by precedence and
    // not because the file was refused.
    EXPECT_TRUE(load_env_file(write(".env", "VT_A=file\nVT_B=file\nVT_C=file\n")));
    EXPECT_EQ(var("VT_A"), "");
    EXPECT_EQ(var("VT_B"), "from-env");
    EXPECT_EQ(var("VT_C"), "file");
}

TEST_F(EnvFileTest, FilesThatAreNotReadSetNothing) {
    const fs::perms rw = fs::perms::owner_read | fs::perms::owner_write;
    struct Case {
        const char* name;
        std::string text;
        fs::perms perms;
        const char* reason;  // what the passed-over list says
    };
    // The last row is 7 bytes of assignment plus 1,048,576 of padding, so 7 bytes over the limit.
    // The padding is a comment line, which leaves size as the only ground for refusal.
    const std::vector<Case> cases = {
        {"not UTF-8", "VT_A=\xff\xfe\n", rw, "not UTF-8 text"},
        {"group-writable", "VT_A=x\n", rw | fs::perms::group_write, "writable by group or others"},
        {"writable by others", "VT_A=x\n", rw | fs::perms::others_write, "writable by group or others"},
        {"larger than 1 MiB", "VT_A=x\n" + std::string(1024 * 1024, '#'), rw, "larger than 1 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new list for each row, since the loader appends to the one it is given.
        std::vector<EnvFilePassedOver> passed_over;
        auto file = write(".env", c.text, c.perms);
        EXPECT_FALSE(load_env_file(file, &passed_over));
        EXPECT_EQ(var("VT_A"), std::nullopt);
        ASSERT_EQ(passed_over.size(), 1u);
        EXPECT_EQ(passed_over[0].file, file);
        EXPECT_EQ(passed_over[0].reason, c.reason);
    }
    // An absent file is no news; a folder in its place is.
    std::vector<EnvFilePassedOver> passed_over;
    EXPECT_FALSE(load_env_file(dir_ / "absent.env", &passed_over));
    EXPECT_TRUE(passed_over.empty());
    fs::create_directories(dir_ / "folder" / ".env");
    EXPECT_FALSE(load_env_file(dir_ / "folder" / ".env", &passed_over));
    ASSERT_EQ(passed_over.size(), 1u);
    EXPECT_EQ(passed_over[0].reason, "not a regular file");
    // Nor is a pipe, which is passed over without waiting for a writer.
    velmar::testing::make_fifo(dir_ / "pipe" / ".env");
    // Opening a pipe for reading normally blocks until a writer appears, and none does here, so
    // the watchdog must exist before the call.
    velmar::testing::Watchdog dog("reading a pipe named .env");
    EXPECT_FALSE(load_env_file(dir_ / "pipe" / ".env", &passed_over));
    // The folder's entry is still at index 0, so the pipe's is at index 1.
    ASSERT_EQ(passed_over.size(), 2u);
    EXPECT_EQ(passed_over[1].reason, "not a regular file");
}

TEST_F(EnvFileTest, AFileOfAnotherUserIsNotRead) {
    // The test runs as root, which could read the file whoever owns it, so the refusal has to come
    // from an ownership check and not from a failed open.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
    auto file = write(".env", "VT_A=planted\n");
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    std::vector<EnvFilePassedOver> passed_over;
    EXPECT_FALSE(load_env_file(file, &passed_over));
    EXPECT_EQ(var("VT_A"), std::nullopt);
    ASSERT_EQ(passed_over.size(), 1u);
    EXPECT_EQ(passed_over[0].reason, "owned by another user");
}

// This matters to the search, which stops at the first file that counts as read.
TEST_F(EnvFileTest, EmptyAndCommentOnlyFilesCountAsRead) {
    EXPECT_TRUE(load_env_file(write(".env", "")));
    EXPECT_TRUE(load_env_file(write(".env", "# nothing\n\n")));
}

TEST_F(EnvFileTest, TheExecutableFolderIsTriedFirstAndAloneWhenItHasAFile) {
    auto exe = dir_ / "exe";
    auto work = dir_ / "a" / "b" / "c";
    fs::create_directories(work);
    write("exe/.env", "# sets nothing\n");
    write("a/b/c/.env", "VT_A=work\n");
    // The file in exe sets nothing, yet it ends the search; VT_A staying unset shows that the
    // working folder's file was not applied as well.
    EXPECT_EQ(load_env_search(exe, work), exe / ".env");
    EXPECT_EQ(var("VT_A"), std::nullopt);
}

TEST_F(EnvFileTest, TheSearchClimbsFromTheWorkingFolderToTheFirstFileRead) {
    auto exe = dir_ / "exe";
    auto work = dir_ / "a" / "b" / "c";
    fs::create_directories(work);
    fs::create_directories(exe);
    write("a/.env", "VT_A=two-up\n");
    write(".env", "VT_A=three-up\nVT_B=three-up\n");
    // Unsafe and non-UTF-8 candidates on the way are passed over, not applied.
    write("a/b/c/.env", "VT_B=unsafe\n", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_write);
    write("a/b/.env", "VT_B=\xff\n");
    std::vector<EnvFilePassedOver> passed_over;
    // From a/b/c the search refuses two files, reads a/.env and stops. VT_B would be "three-up"
    // had it gone on to the top file, so its absence covers both the refused files and the one
    // never reached.
    EXPECT_EQ(load_env_search(exe, work, &passed_over), dir_ / "a" / ".env");
    EXPECT_EQ(var("VT_A"), "two-up");
    EXPECT_EQ(var("VT_B"), std::nullopt);
    // Each file passed over on the way, in search order, for the log.
    ASSERT_EQ(passed_over.size(), 2u);
    EXPECT_EQ(passed_over[0].file, work / ".env");
    EXPECT_EQ(passed_over[1].file, dir_ / "a" / "b" / ".env");
}

TEST_F(EnvFileTest, NoFolderMeansNoFile) {
    write(".env", "VT_A=x\n");
    EXPECT_EQ(load_env_search(std::nullopt, std::nullopt), std::nullopt);
    // Checked before the next call, which does apply the file.
    EXPECT_EQ(var("VT_A"), std::nullopt);
    // Without the executable's folder the working folder is searched.
    EXPECT_EQ(load_env_search(std::nullopt, dir_), dir_ / ".env");
}

}  // namespace
