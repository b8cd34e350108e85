#include <gtest/gtest.h>

#include <unistd.h>

#include "launcher/shell/main_window.hpp"
#include "tests/support/foundation_fixtures.hpp"

namespace velmar::shell {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The state is saved to a file of its own at the name: a link there is neither read nor written, and
// is replaced, the file it led to untouched; what a save killed before its rename left is removed by
// the next one.
TEST(WindowStateFile, SavedIntoAFileOfItsOwnAndLeavesNoLeftovers) {
    TempDir dir;
    const fs::path file = dir / "com.velmar.launcher" / ".window-state.json";
    write_file(dir / "outside" / "letter", R"({"other":{"width":1,"height":1,"x":0,"y":0}})");
    fs::create_directories(file.parent_path());
    fs::create_symlink(dir / "outside" / "letter", file);
    const std::string dead = std::to_string(testing::unused_pid());
    const std::string live = std::to_string(::getppid());
    const std::string hex(16, 'a');
    const fs::path killed = file.parent_path() / (".window-state.json." + dead + "." + hex + ".tmp");
    const fs::path running = file.parent_path() / (".window-state.json." + live + "." + hex + ".tmp");
    write_file(killed, "{");
    write_file(running, "{");

    EXPECT_FALSE(load_window_state(file, "other"));

    const WindowState state{1200, 800, 30, 40, true, false};
    save_window_state(file, "main", state);
    EXPECT_EQ(read_file(dir / "outside" / "letter"), R"({"other":{"width":1,"height":1,"x":0,"y":0}})");
    EXPECT_EQ(fs::symlink_status(file).type(), fs::file_type::regular);
    EXPECT_EQ(read_file(file).find("other"), std::string::npos) << read_file(file);
    auto back = load_window_state(file, "main");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->width, 1200);
    EXPECT_EQ(back->y, 40);
    EXPECT_TRUE(back->maximized);
    EXPECT_FALSE(fs::exists(killed));
    EXPECT_TRUE(fs::exists(running)) << "a writer that still runs may be using it";
}

}  // namespace
}  // namespace velmar::shell
