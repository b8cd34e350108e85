// The process layer: a program started from an argument vector, never a shell, in its folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include <asio/co_spawn.hpp>

#include "launcher/platform/process.hpp"
#include "launcher/platform/process_streams.hpp"
#include "launcher/runtime/runtime.hpp"
#include "tests/support/child_report.hpp"
#include "tests/support/foundation_fixtures.hpp"
#include "tests/support/http_fixtures.hpp"

namespace velmar::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Writes its arguments (one a line), its working folder and one variable to the file named first.
constexpr const char* kRecorder = R"(#!/usr/bin/python3
import os, sys
with open(sys.argv[1], "w") as f:
    f.write("\n".join(sys.argv[2:]) + "\n--\n" + os.getcwd() + "\n" + os.environ.get("PROCESS_TEST_VAR", "<unset>"))
sys.exit(int(os.environ.get("PROCESS_TEST_EXIT", "0")))
)";

struct Fixture {
    TempDir dir;
    Runtime runtime{2, 2};
    fs::path program = dir / "tool dir" / "rec.exe";
    Fixture() {
        testing::write_file(program, kRecorder);
        fs::permissions(program, fs::perms::owner_all);
        fs::create_directories(dir / "work");
    }
    ~Fixture() { runtime.join(); }
    Result<std::int32_t> wait(ChildProcess& child) {
        return testing::run_on(runtime.executor(), wait_for_exit(child, runtime.blocking_executor()));
    }
};

TEST(Process, ArgumentsReachTheProgramVerbatimInItsFolder) {
    Fixture f;
    testing::ScopedEnv var("PROCESS_TEST_VAR", "inherited");
    const fs::path out = f.dir / "out.txt";
    std::vector<std::string> args = {out.string(), "--port=1", "two words", "$(touch pwned)", "a;b|c", "'q'", ""};
    auto child = spawn_process({f.program, args, f.dir / "work"});
    ASSERT_TRUE(child.ok()) << child.error().full();
    ASSERT_TRUE(child->id().has_value());
    auto code = f.wait(*child);
    ASSERT_TRUE(code.ok()) << code.error().full();
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(testing::read_file(out), "--port=1\ntwo words\n$(touch pwned)\na;b|c\n'q'\n\n--\n" +
                                           fs::canonical(f.dir / "work").string() + "\ninherited");
    EXPECT_FALSE(fs::exists(f.dir / "work" / "pwned"));
    EXPECT_FALSE(child->id().has_value()) << "reaped";
}

TEST(Process, ExitCodesAndSignals) {
    Fixture f;
    struct Case {
        const char* exit;
        std::int32_t code;
    };
    for (const auto& c : {Case{"0", 0}, Case{"7", 7}, Case{"255", 255}, Case{"-9", 128 + 9}}) {
        testing::ScopedEnv e("PROCESS_TEST_EXIT", c.exit);
        std::string program = f.program.string();
        std::vector<std::string> args = {(f.dir / "o").string()};
        if (std::string(c.exit) == "-9") {
            // Killed by a signal rather than exiting.
            testing::write_file(f.dir / "kill.sh", "#!/bin/sh\nkill -9 $$\n");
            fs::permissions(f.dir / "kill.sh", fs::perms::owner_all);
            program = (f.dir / "kill.sh").string();
        }
        auto child = spawn_process({program, args, {}});
        ASSERT_TRUE(child.ok()) << c.exit;
        auto code = f.wait(*child);
        ASSERT_TRUE(code.ok()) << c.exit;
        EXPECT_EQ(*code, c.code) << c.exit;
    }
}

TEST(Process, ARefusedStartGivesTheSystemsReason) {
    Fixture f;
    struct Case {
        fs::path program;
        fs::path cwd;
    };
    testing::write_file(f.dir / "plain.txt", "no program");
    const Case cases[] = {
        {f.dir / "missing.exe", {}},
        {f.dir / "plain.txt", {}},          // not executable
        {f.program, f.dir / "no-such-dir"},  // the folder cannot be entered
    };
    for (const auto& c : cases) {
        auto child = spawn_process({c.program, {"x"}, c.cwd});
        EXPECT_FALSE(child.ok()) << c.program << " in " << c.cwd;
        if (!child.ok()) {
            EXPECT_FALSE(child.error().message().empty());
        }
    }
    // Never looked up on PATH.
    EXPECT_FALSE(spawn_process({"python3", {"-c", "pass"}, {}}).ok());
}

// The child starts fresh whatever the launcher holds: a descriptor left open across exec (as a library's
// sockets are), SIGPIPE ignored, and signals blocked by the thread that starts it (as a GLib or worker
// thread blocks them).
TEST(Process, TheChildGetsTheStandardStreamsOnlyAndADefaultSignalState) {
    Fixture f;
    const fs::path report = f.dir / "report.jsonl";
    testing::ScopedEnv report_env("VELMAR_CHILD_REPORT", report.string());
    int leaked[2];
    ASSERT_EQ(::pipe(leaked), 0);
    struct sigaction ignore {}, before {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &before), 0);
    Result<ChildProcess> child = Error("not started");
    std::thread starter([&] {
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
        child = spawn_process({testing::child_report_program(), {"a b"}, {}});
    });
    starter.join();
    ::sigaction(SIGPIPE, &before, nullptr);
    ::close(leaked[0]);
    ::close(leaked[1]);
    ASSERT_TRUE(child.ok()) << child.error().full();
    auto code = f.wait(*child);
    ASSERT_TRUE(code.ok() && *code == 0);
    const auto reports = testing::child_reports(report);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["argv"], nlohmann::json({"a b"}));
    testing::expect_fresh_start(reports[0]);
}

// Where the launcher's standard error was taken over by its writer, the child gets the one the launcher
// was given.
TEST(Process, TheChildGetsTheStandardErrorTheLauncherWasGiven) {
    Fixture f;
    const fs::path report = f.dir / "report.jsonl";
    testing::ScopedEnv report_env("VELMAR_CHILD_REPORT", report.string());
    const fs::path given = f.dir / "given-stderr.txt";
    const int kept = ::open(given.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(kept, 0);
    set_standard_error_for_children(kept);
    auto child = spawn_process({testing::child_report_program(), {}, {}});
    set_standard_error_for_children(-1);
    ::close(kept);
    ASSERT_TRUE(child.ok()) << child.error().full();
    ASSERT_TRUE(f.wait(*child).ok());
    const auto reports = testing::child_reports(report);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["fds"]["2"], given.string());
    testing::expect_fresh_start(reports[0]);
}

}  // namespace
}  // namespace velmar::platform
