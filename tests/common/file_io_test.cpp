#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "common/file_io.hpp"
#include "tests/support/foundation_fixtures.hpp"
#include "tests/support/special_files.hpp"

namespace {

namespace fs = std::filesystem;
using velmar::FileWriteStep;
using velmar::TempOnFailure;

using velmar::testing::read_file;

TEST(FileIo, ReplaceWritesAllPartsAndConsumesTheTemp) {
    velmar::testing::TempDir dir;
    const auto target = dir / "out.json";
    std::ofstream(target) << "old contents that are longer";
    const auto temp = dir / "out.json.tmp";
    const std::string a = "first,", b = "second";
    const std::span<const std::uint8_t> parts[] = {velmar::byte_span(a), velmar::byte_span(""), velmar::byte_span(b)};
    EXPECT_FALSE(velmar::replace_file(temp, target, parts, TempOnFailure::remove));
    EXPECT_EQ(read_file(target), "first,second");
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::owner_write, fs::perms::owner_write);
}

// Each failing step is named with its errno; the temp is removed only when asked, and a temp that
// could not be created is never touched.
TEST(FileIo, FailuresNameTheStepAndHonourTheTempPolicy) {
    struct Case {
        const char* name;
        bool rename_fails;  // otherwise creating the temp fails
        TempOnFailure policy;
        FileWriteStep step;
        int err;
        bool temp_left;
    };
    const Case cases[] = {
        {"rename, remove", true, TempOnFailure::remove, FileWriteStep::rename, EISDIR, false},
        {"rename, keep", true, TempOnFailure::keep, FileWriteStep::rename, EISDIR, true},
        {"create, remove", false, TempOnFailure::remove, FileWriteStep::create, EISDIR, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        velmar::testing::TempDir dir;
        const auto target = dir / "target";
        const auto temp = dir / "target.tmp";
        if (c.rename_fails) {
            fs::create_directories(target / "occupied");  // a non-empty folder cannot be replaced by a file
        } else {
            fs::create_directories(temp / "occupied");  // the temp name is taken by someone else's folder
        }
        auto failed = velmar::replace_file(temp, target, "data", c.policy);
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->step, c.step);
        EXPECT_EQ(failed->err, c.err);
        EXPECT_EQ(fs::exists(temp), c.temp_left);
        if (c.rename_fails) { EXPECT_TRUE(fs::is_directory(target / "occupied")); }
    }
}

TEST(FileIo, ReadFileReturnsContentsOrErrno) {
    velmar::testing::TempDir dir;
    const std::string bytes("a\0b\nc", 5);
    std::ofstream(dir / "f", std::ios::binary) << bytes;
    std::string out = "stale";
    EXPECT_EQ(velmar::read_file(dir / "f", out), 0);
    EXPECT_EQ(out, bytes);
    EXPECT_EQ(velmar::read_file(dir / "missing", out), ENOENT);
    EXPECT_EQ(velmar::read_file(dir.path(), out), EISDIR);
    EXPECT_EQ(velmar::os_error_text(ENOENT), "No such file or directory (os error 2)");
}

TEST(FileIo, UniqueTempSiblingsAreBesideTheTargetAndDiffer) {
    const fs::path target = "/some/dir/settings.json";
    auto a = velmar::unique_temp_sibling(target);
    auto b = velmar::unique_temp_sibling(target);
    EXPECT_EQ(a.parent_path(), target.parent_path());
    EXPECT_TRUE(std::regex_match(a.filename().string(), std::regex("settings\\.json\\." + std::to_string(::getpid()) + R"(\.[0-9a-f]{16}\.tmp)"))) << a;
    EXPECT_NE(a, b);
}

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// One owner at a time: a move hands the descriptor over, reset and the destructor close it once,
// release gives it up unclosed.
TEST(UniqueFd, ClosesWhatItOwnsExactlyOnce) {
    int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    {
        velmar::UniqueFd a(raw);
        velmar::UniqueFd b(std::move(a));
        EXPECT_FALSE(a);
        EXPECT_EQ(b.get(), raw);
        velmar::UniqueFd c;
        c = std::move(b);
        EXPECT_FALSE(b);
        EXPECT_TRUE(is_open(raw));
    }
    EXPECT_FALSE(is_open(raw));

    int first = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int second = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    velmar::UniqueFd d(first);
    d.reset(second);
    EXPECT_FALSE(is_open(first));
    EXPECT_EQ(d.release(), second);
    EXPECT_FALSE(d);
    EXPECT_TRUE(is_open(second));
    ::close(second);

    velmar::UniqueFd e(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(e.close_now(), 0);
    EXPECT_FALSE(e);
}

// The Status forms give the bare system text; a path that is a file is no folder.
TEST(FileIo, CreateDirsAndWriteReplaceReportTheSystemText) {
    velmar::testing::TempDir dir;
    EXPECT_TRUE(velmar::create_dirs(dir / "a" / "b").ok());
    EXPECT_TRUE(fs::is_directory(dir / "a" / "b"));
    EXPECT_TRUE(velmar::create_dirs({}).ok());
    std::ofstream(dir / "file") << "x";
    auto not_dir = velmar::create_dirs(dir / "file");
    ASSERT_FALSE(not_dir.ok());
    EXPECT_EQ(not_dir.error().message(), velmar::os_error_text(ENOTDIR));

    EXPECT_TRUE(velmar::write_replace(dir / "t.tmp", dir / "t", "new").ok());
    EXPECT_EQ(read_file(dir / "t"), "new");
    auto missing = velmar::write_replace(dir / "no" / "t.tmp", dir / "no" / "t", "x");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), velmar::os_error_text(ENOENT));
    EXPECT_EQ(velmar::os_error_text(std::make_error_code(std::errc::permission_denied)), velmar::os_error_text(EACCES));
}

}  // namespace

// Only a regular file is opened, and nothing else named on disk makes the opener wait: a pipe without a
// writer, a socket, a device and a folder each answer at once with their own error.
TEST(OpenRegular, TakesOnlyRegularFilesAndNeverBlocks) {
    velmar::testing::TempDir dir;
    std::ofstream(dir / "file") << "bytes";
    velmar::testing::make_fifo(dir / "pipe");
    velmar::testing::make_socket_file(dir / "socket");
    fs::create_directories(dir / "folder");
    velmar::testing::Watchdog dog("opening special files");
    struct Case {
        fs::path path;
        int read_err;   // for reading
        int write_err;  // for O_WRONLY | O_APPEND | O_CREAT, as a log is opened
    };
    const Case cases[] = {
        {dir / "file", 0, 0},
        {dir / "pipe", velmar::kNotRegularFile, velmar::kNotRegularFile},
        {dir / "socket", velmar::kNotRegularFile, velmar::kNotRegularFile},
        {"/dev/null", velmar::kNotRegularFile, velmar::kNotRegularFile},
        {dir / "folder", EISDIR, EISDIR},
        {dir / "missing", ENOENT, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        velmar::UniqueFd fd;
        struct stat st {};
        EXPECT_EQ(velmar::open_regular(c.path, fd, &st), c.read_err);
        EXPECT_EQ(static_cast<bool>(fd), c.read_err == 0);
        if (fd) {
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0) << "a kept file reads blocking again";
        }
        velmar::UniqueFd w;
        const int err = velmar::open_regular(c.path, w, nullptr, O_WRONLY | O_APPEND | O_CREAT);
        EXPECT_EQ(err, c.write_err);
        EXPECT_EQ(static_cast<bool>(w), err == 0);
    }
    std::string out;
    EXPECT_EQ(velmar::read_file(dir / "pipe", out), velmar::kNotRegularFile);
    EXPECT_EQ(velmar::os_error_text(velmar::kNotRegularFile), "not a regular file");
    // A pipe at a temporary file's name fails the write at its creation.
    velmar::testing::make_fifo(dir / "target.tmp");
    auto failed = velmar::replace_file(dir / "target.tmp", dir / "target", "data", TempOnFailure::remove);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->step, FileWriteStep::create);
    EXPECT_FALSE(fs::exists(dir / "target"));
}

// What killed writers left is removed: the siblings of dead processes and the earlier form without a
// process; a running process's sibling, another file's, a folder and a link stay.
TEST(FileIo, StaleTempSiblingsOfDeadWritersAreRemoved) {
    velmar::testing::TempDir dir;
    const fs::path target = dir / "config-custom.xml";
    const std::string dead = std::to_string(velmar::testing::unused_pid());
    const std::string hex(16, 'a');
    const std::vector<std::string> removed = {"config-custom.xml." + dead + "." + hex + ".tmp", "config-custom.xml." + hex + ".tmp"};
    const std::vector<std::string> kept = {
        "config-custom.xml." + std::to_string(::getppid()) + "." + hex + ".tmp",  // a writer that still runs
        "other.xml." + dead + "." + hex + ".tmp",                                  // another file's
        "config-custom.xml." + dead + ".tmp",                                      // not this writer's form
        "config-custom.xml",
    };
    for (const auto& n : removed) std::ofstream(dir / n) << "x";
    for (const auto& n : kept) std::ofstream(dir / n) << "x";
    fs::create_directories(dir / "folder");
    const std::string folder_name = "config-custom.xml." + dead + ".bbbbbbbbbbbbbbbb.tmp";
    fs::create_directories(dir / folder_name);
    fs::create_symlink(dir / "folder", dir / ("config-custom.xml." + dead + ".cccccccccccccccc.tmp"));

    EXPECT_EQ(velmar::remove_stale_temp_siblings(target), removed.size());
    for (const auto& n : removed) EXPECT_FALSE(fs::exists(dir / n)) << n;
    for (const auto& n : kept) EXPECT_TRUE(fs::exists(dir / n)) << n;
    EXPECT_TRUE(fs::is_directory(dir / folder_name));
    EXPECT_TRUE(fs::is_symlink(dir / ("config-custom.xml." + dead + ".cccccccccccccccc.tmp")));
    EXPECT_TRUE(fs::is_directory(dir / "folder"));
}

// A file written whole and renamed into place is made fresh: what an earlier write left is replaced, and
// nothing standing at the name leads the bytes elsewhere (a link, a second name of another file).
TEST(FreshFile, NothingAtTheNameLeadsTheBytesElsewhere) {
    velmar::testing::TempDir dir;
    const fs::path outside = dir / "outside";
    fs::create_directories(outside);
    struct Case {
        const char* what;
        void (*make)(const fs::path& at, const fs::path& outside);
        int err;  // of create_fresh; 0: a fresh file at the name
    };
    const Case cases[] = {
        {"nothing", [](const fs::path&, const fs::path&) {}, 0},
        {"a leftover", [](const fs::path& at, const fs::path&) { std::ofstream(at) << "leftover of a longer write"; }, 0},
        {"a second name of an outside file",
         [](const fs::path& at, const fs::path& out) { fs::create_hard_link(out / "letter", at); }, 0},
        {"a link to an outside file",
         [](const fs::path& at, const fs::path& out) { fs::create_symlink(out / "letter", at); }, velmar::kLinkAtName},
        {"a link to no file yet",
         [](const fs::path& at, const fs::path& out) { fs::create_symlink(out / "new", at); }, velmar::kLinkAtName},
        {"a folder", [](const fs::path& at, const fs::path&) { fs::create_directories(at / "inside"); }, EISDIR},
        {"a pipe", [](const fs::path& at, const fs::path&) { velmar::testing::make_fifo(at); }, velmar::kNotRegularFile},
    };
    velmar::testing::Watchdog dog("making fresh files");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        velmar::testing::write_file(outside / "letter", "dear friend");
        fs::remove(outside / "new");
        const fs::path at = dir / "target.tmp";
        fs::remove_all(at);
        c.make(at, outside);
        const auto kind_before = fs::symlink_status(at).type();

        velmar::UniqueFd fd;
        EXPECT_EQ(velmar::create_fresh(at, fd), c.err);
        EXPECT_EQ(static_cast<bool>(fd), c.err == 0);
        if (fd) {
            struct stat st {};
            ASSERT_EQ(::fstat(fd.get(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_size, 0);
            EXPECT_EQ(st.st_nlink, 1u);
            EXPECT_EQ(::write(fd.get(), "new", 3), 3);
            fd.reset();
            EXPECT_EQ(read_file(at), "new");
        } else {
            EXPECT_EQ(fs::symlink_status(at).type(), kind_before) << "what is not ours stays as it is";
        }
        EXPECT_EQ(read_file(outside / "letter"), "dear friend");
        EXPECT_FALSE(fs::exists(outside / "new"));

        // The replacement of a file ends the same way: the name a file of its own, or the creation's error.
        velmar::testing::write_file(outside / "letter", "dear friend");
        fs::remove_all(at);
        c.make(at, outside);
        auto failed = velmar::replace_file(at, dir / "target", "data", TempOnFailure::remove);
        EXPECT_EQ(static_cast<bool>(failed), c.err != 0);
        if (failed) {
            EXPECT_EQ(failed->step, FileWriteStep::create);
            EXPECT_EQ(failed->err, c.err);
        } else {
            EXPECT_EQ(read_file(dir / "target"), "data");
        }
        EXPECT_EQ(read_file(outside / "letter"), "dear friend");
        EXPECT_FALSE(fs::exists(outside / "new"));
        fs::remove(dir / "target");
    }
    EXPECT_EQ(velmar::os_error_text(velmar::kLinkAtName), "a link, not a regular file");
}

// Opened with O_NOFOLLOW, a link at the name says so; links among the folders on the way are followed.
TEST(OpenRegular, NoFollowRefusesOnlyALinkAtTheName) {
    velmar::testing::TempDir dir;
    velmar::testing::write_file(dir / "real" / "log", "x");
    fs::create_symlink(dir / "real" / "log", dir / "link");
    fs::create_directory_symlink(dir / "real", dir / "folder-link");
    velmar::UniqueFd fd;
    EXPECT_EQ(velmar::open_regular(dir / "link", fd, nullptr, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW),
              velmar::kLinkAtName);
    EXPECT_FALSE(fd);
    EXPECT_EQ(velmar::open_regular(dir / "folder-link" / "log", fd, nullptr, O_WRONLY | O_APPEND | O_NOFOLLOW), 0);
    EXPECT_TRUE(fd);
    EXPECT_EQ(velmar::open_regular(dir / "link", fd), 0) << "without O_NOFOLLOW a link is followed";
}
