#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "launcher/shell/single_instance.hpp"
#include "tests/launcher/shell/shell_fixture.hpp"

using namespace velmar::shell;
using velmar::shell::testing::wait_until;

namespace {

struct HandOver {
    std::vector<std::string> args;
    std::string cwd;
};

TEST(SingleInstance, ALaterStartHandsItsArgumentsAndFolderToTheFirst) {
    velmar::shell::testing::ensure_qt_app();
    const auto path = velmar::shell::testing::test_home() / "run" / "hand-over.sock";
    SingleInstance first(QString::fromStdString(path.string()));
    std::optional<HandOver> got;
    first.set_handler([&](const std::vector<std::string>& args, const std::string& cwd) { got = HandOver{args, cwd}; });
    ASSERT_FALSE(first.hand_over_or_listen({"velmar_launcher"}, "/"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << "the socket is the user's alone";

    // The second start runs on a thread of its own, as another process would, while this one serves.
    std::optional<bool> handed;
    std::thread second([&] {
        SingleInstance other(QString::fromStdString(path.string()));
        handed = other.hand_over_or_listen({"velmar_launcher", "--x", "é"}, "/home/someone/games");
    });
    ASSERT_TRUE(wait_until([&] { return got.has_value(); }, 10000));
    second.join();
    EXPECT_EQ(handed, true);
    EXPECT_EQ(got->args, (std::vector<std::string>{"velmar_launcher", "--x", "é"}));
    EXPECT_EQ(got->cwd, "/home/someone/games");
}

TEST(SingleInstance, AStaleSocketFileIsReplaced) {
    velmar::shell::testing::ensure_qt_app();
    const auto path = velmar::shell::testing::test_home() / "run" / "stale.sock";
    velmar::testing::write_file(path, "left by a crash");
    SingleInstance first(QString::fromStdString(path.string()));
    EXPECT_FALSE(first.hand_over_or_listen({}, "/"));
    std::optional<bool> handed;
    std::thread second([&] { handed = SingleInstance(QString::fromStdString(path.string())).hand_over_or_listen({}, "/"); });
    wait_until([&] { return handed.has_value(); }, 5000);
    second.join();
    EXPECT_EQ(handed, true) << "the first start listens on the path";
}

}  // namespace
