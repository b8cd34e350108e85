#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <sys/wait.h>
#include <unistd.h>

#include "launcher/platform/file_lock.hpp"
#include "tests/support/foundation_fixtures.hpp"

namespace velmar::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(FileLock, OneHolderAtATimeAndTheFileGoesWithTheHold) {
    TempDir dir;
    const fs::path path = dir / "root.lock";
    auto first = FileLock::try_acquire(path);
    ASSERT_TRUE(first.ok() && *first);
    EXPECT_TRUE(fs::exists(path));
    // Another open of the same file, in this process as in any other, is refused.
    auto second = FileLock::try_acquire(path);
    ASSERT_TRUE(second.ok());
    EXPECT_FALSE(*second);
    first->reset();
    EXPECT_FALSE(fs::exists(path));
    auto third = FileLock::try_acquire(path);
    ASSERT_TRUE(third.ok() && *third);

    auto missing = FileLock::try_acquire(dir / "no/such/folder/root.lock");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(),
              "open lock file " + (dir / "no/such/folder/root.lock").string() + ": " + std::strerror(ENOENT));
}

TEST(FileLock, HeldAcrossProcessesUntilTheHolderEnds) {
    TempDir dir;
    const fs::path path = dir / "root.lock";
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto held = FileLock::try_acquire(path);
        char c = held.ok() && *held ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        (void)!::read(go[0], &c, 1);  // holds until the parent says so, then ends without letting go
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    auto refused = FileLock::try_acquire(path);
    ASSERT_TRUE(refused.ok());
    EXPECT_FALSE(*refused);
    (void)!::write(go[1], "x", 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A holder that ended (even killed) held nothing more; the file it left is taken over.
    auto taken = FileLock::try_acquire(path);
    ASSERT_TRUE(taken.ok());
    EXPECT_TRUE(*taken);
    for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
}

}  // namespace
}  // namespace velmar::platform
