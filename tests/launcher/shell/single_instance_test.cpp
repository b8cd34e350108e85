#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include <QLocalSocket>

#include "launcher/shell/hand_over.hpp"
#include "launcher/shell/single_instance.hpp"
#include "tests/launcher/shell/shell_fixture.hpp"

using namespace velmar::shell;
using velmar::shell::testing::wait_until;

namespace {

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

// A second start whose message would pass what the first reads (1 MiB) is handed over all the same, so
// the window comes back; its arguments, ignored anyway, are not read. A start of this version leaves them
// out; an older one sends them whole, and is read to the end and answered.
TEST(SingleInstance, AStartWithArgumentsPastTheLimitIsHandedOverAllTheSame) {
    velmar::shell::testing::ensure_qt_app();
    const auto path = velmar::shell::testing::test_home() / "run" / "long-hand-over.sock";
    SingleInstance first(QString::fromStdString(path.string()));
    std::vector<HandOver> got;
    first.set_handler([&](const std::vector<std::string>& args, const std::string& cwd) { got.push_back({args, cwd}); });
    ASSERT_FALSE(first.hand_over_or_listen({"velmar_launcher"}, "/"));

    std::vector<std::string> args = {"velmar_launcher"};
    for (int i = 0; i < 12; ++i) args.push_back(std::string(120 * 1024, static_cast<char>('a' + i)));
    const std::string cwd = "/home/someone/games";
    const struct {
        const char* name;
        std::function<bool()> second_start;
        HandOver handed;
    } cases[] = {
        {"this version", [&] { return SingleInstance(QString::fromStdString(path.string())).hand_over_or_listen(args, cwd); },
         {{}, cwd}},
        {"an older one, sending everything",
         [&] {
             QLocalSocket socket;
             socket.connectToServer(QString::fromStdString(path.string()));
             if (!socket.waitForConnected(10000)) return false;
             socket.write(QByteArray::fromStdString(encode_hand_over({args, cwd})));
             QByteArray answer;
             while (!answer.contains('\n') && socket.state() == QLocalSocket::ConnectedState) {
                 if (socket.bytesToWrite() > 0) socket.waitForBytesWritten(10000);
                 else socket.waitForReadyRead(10000);
                 answer += socket.readAll();
             }
             return answer == "ok\n";
         },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        got.clear();
        std::optional<bool> handed;
        std::thread second([&] { handed = c.second_start(); });
        ASSERT_TRUE(wait_until([&] { return handed.has_value(); }, 60000));
        second.join();
        EXPECT_EQ(handed, true);
        ASSERT_EQ(got.size(), 1u) << "the window is brought back once";
        EXPECT_EQ(got[0].args, c.handed.args);
        EXPECT_EQ(got[0].cwd, c.handed.cwd);
    }
}

// Without a runtime folder the socket is in this user's own folder of the temporary folder, never at a
// name of the shared one, where another user could make it first (here a folder in the old socket's
// place) and so leave the launcher without its one instance. A second start still finds the first; a
// folder of one's own that is a link is refused, saying why.
TEST(SingleInstance, WithoutARuntimeFolderTheSocketIsInAFolderOfThisUsersOwn) {
    namespace fs = std::filesystem;
    velmar::shell::testing::ensure_qt_app();
    velmar::testing::TempDir tmp;
    velmar::testing::ScopedEnv tmpdir("TMPDIR", tmp.path().string()), runtime("XDG_RUNTIME_DIR", std::nullopt);
    const fs::path own = tmp / ("velmar-" + std::to_string(::geteuid()));
    const fs::path taken = tmp / ("com.velmar.launcher-" + std::to_string(::getuid()) + ".sock");
    fs::create_directories(taken / "theirs");
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(taken.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)), 0);
    }

    auto path = single_instance_socket_path();
    ASSERT_TRUE(path.ok()) << path.error().full();
    EXPECT_EQ(path->toStdString(), (own / "com.velmar.launcher.sock").string());
    SingleInstance first(*path);
    int handed_over = 0;
    first.set_handler([&](const std::vector<std::string>&, const std::string&) { ++handed_over; });
    ASSERT_FALSE(first.hand_over_or_listen({"velmar_launcher"}, "/"));
    struct stat st {};
    ASSERT_EQ(::lstat(own.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    std::optional<bool> handed;
    std::thread second([&] {
        auto again = single_instance_socket_path();
        handed = again.ok() && SingleInstance(*again).hand_over_or_listen({"velmar_launcher"}, "/");
    });
    ASSERT_TRUE(wait_until([&] { return handed.has_value(); }, 10000));
    second.join();
    EXPECT_EQ(handed, true);
    EXPECT_EQ(handed_over, 1);
    first.close();

    fs::remove_all(own);
    fs::create_directories(tmp / "elsewhere");
    fs::create_directory_symlink(tmp / "elsewhere", own);
    auto refused = single_instance_socket_path();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().full(), "no XDG_RUNTIME_DIR, and " + own.string() +
                                          " is a link, not a folder of this user's own: nothing is kept there");
    EXPECT_TRUE(fs::is_empty(tmp / "elsewhere"));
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
