/*
 * Exercises the launcher's start-up and restart steps: graphics switches handed over in
 * environment variables, the exit after a failed context, the exec of a new program, and the
 * repair of the standard streams. The graphics tests change variables in the test process, run one
 * step and read them back. Steps that end or replace the process run inside EXPECT_EXIT, in a
 * child, so their results come back as an exit code or as files in a temporary folder that the
 * parent reads afterwards. Distinct exit codes tell which check in the child failed.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/app/startup.hpp"
#include "launcher/logging/log.hpp"
#include "launcher/platform/process_streams.hpp"
#include "launcher/shell/desktop_ops.hpp"
#include "tests/support/child_report.hpp"
#include "tests/support/foundation_fixtures.hpp"

namespace fs = std::filesystem;
using namespace velmar;

namespace {

// Copies the value, because the pointer from getenv may no longer hold after a later setenv or
// unsetenv.
std::optional<std::string> var(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

TEST(GpuSwitches, OffSetsExactlyTheThreeSwitchesForBothEngines) {
    struct Case {
        const char* name;
        std::optional<std::string> webview_before;
        std::optional<std::string> chromium_before;
        std::string chromium_after;
    };
    const std::string sw = app::kGpuSwitches;
    // The two variables follow different rules: the webview one is overwritten, so "--enable-gpu"
    // disappears, while the Chromium one is added to, so "--foo" becomes "--foo" followed by the
    // switches. In the last row the switches are already there and must not appear twice.
    const Case cases[] = {
        {"nothing set", std::nullopt, std::nullopt, sw},
        {"values from the environment or .env are replaced / kept in front", "--enable-gpu", "--foo", "--foo " + sw},
        {"already given switches are not repeated", std::nullopt, sw, sw},
    };
    LauncherSettings off;
    off.general.hardware_acceleration = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::unsetenv(app::kWebviewArgsVar);
        ::unsetenv(app::kChromiumFlagsVar);
        if (c.webview_before) ::setenv(app::kWebviewArgsVar, c.webview_before->c_str(), 1);
        if (c.chromium_before) ::setenv(app::kChromiumFlagsVar, c.chromium_before->c_str(), 1);
        app::apply_gpu_switches(off);
        // Spelled out instead of using kGpuSwitches, so that a change to the constant is noticed;
        // the Chromium expectation is built from the constant and would follow it.
        EXPECT_EQ(var(app::kWebviewArgsVar), "--disable-gpu --disable-software-rasterizer --disable-gpu-compositing");
        EXPECT_EQ(var(app::kChromiumFlagsVar), c.chromium_after);
    }
}

TEST(GpuSwitches, OnLeavesTheVariablesAlone) {
    ::setenv(app::kWebviewArgsVar, "--user-choice", 1);
    ::unsetenv(app::kChromiumFlagsVar);
    // Relies on hardware acceleration being on in default settings.
    app::apply_gpu_switches(LauncherSettings{});
    EXPECT_EQ(var(app::kWebviewArgsVar), "--user-choice");
    EXPECT_EQ(var(app::kChromiumFlagsVar), std::nullopt);
    ::unsetenv(app::kWebviewArgsVar);
}

TEST(SoftwareRendering, WithoutAUsableGpuQtQuickAndTheEngineDrawInSoftware) {
    struct Case {
        const char* name;
        shell::GpuProbe probe;
        std::optional<std::string> quick_before;
        std::optional<std::string> chromium_before;
        std::optional<std::string> quick_after;
        std::optional<std::string> chromium_after;
    };
    const std::string sw = app::kGpuSwitches;
    // The probe's first field decides and its second is the renderer's name or the reason there is
    // none. With false, an unset Quick backend becomes "software" and the switches go behind flags
    // already given; "rhi", set beforehand, stays.
    const Case cases[] = {
        {"a GPU: nothing changes", {true, "Mesa Intel(R) UHD Graphics 620"}, std::nullopt, "--foo", std::nullopt, "--foo"},
        {"a software OpenGL", {false, "llvmpipe (LLVM 15.0.6, 256 bits)"}, std::nullopt, std::nullopt, "software", sw},
        {"no OpenGL; the flags given stay in front", {false, "no OpenGL context"}, std::nullopt, "--foo", "software", "--foo " + sw},
        {"a backend named by the user is kept; the switches are not repeated", {false, "llvmpipe"}, "rhi", sw, "rhi", sw},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::unsetenv(app::kQuickBackendVar);
        ::unsetenv(app::kChromiumFlagsVar);
        if (c.quick_before) ::setenv(app::kQuickBackendVar, c.quick_before->c_str(), 1);
        if (c.chromium_before) ::setenv(app::kChromiumFlagsVar, c.chromium_before->c_str(), 1);
        app::apply_software_rendering(c.probe);
        EXPECT_EQ(var(app::kQuickBackendVar), c.quick_after);
        EXPECT_EQ(var(app::kChromiumFlagsVar), c.chromium_after);
    }
    ::unsetenv(app::kQuickBackendVar);
    ::unsetenv(app::kChromiumFlagsVar);
}

// The ANGLE entry has the telling name deep inside the text, so neither equality nor a prefix
// match would be enough.
TEST(SoftwareRendering, SoftwareRenderersAreKnownByName) {
    for (const char* name : {"llvmpipe (LLVM 15.0.6, 256 bits)", "softpipe", "Software Rasterizer", "Google SwiftShader",
                             "ANGLE (Google, Vulkan 1.3.0 (SwiftShader Device (Subzero)), SwiftShader driver)",
                             "Microsoft Basic Render Driver", "swrast"})
        EXPECT_TRUE(shell::is_software_renderer(name)) << name;
    for (const char* name : {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", "NVIDIA GeForce RTX 3060/PCIe/SSE2", "AMD Radeon RX 6600 (radeonsi)"})
        EXPECT_FALSE(shell::is_software_renderer(name)) << name;
}

// Joins the files directly inside the folder in no defined order, so the result suits a search for
// a piece of text but not a check of sequence. A missing folder gives an empty string, which then
// fails the caller's check instead of throwing.
std::string read_all(const fs::path& dir) {
    std::string out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) out += velmar::testing::read_file(e.path());
    return out;
}

TEST(StartupDeathTest, AFailedContextEndsWith101AfterAnErrorLineInTheLog) {
    const velmar::testing::TempDir tmp;
    const fs::path dir = tmp / "log";
    // The "x" in 1.x.0 is not a number, so creating the context fails. The flush hook is
    // registered before build_context_or_exit, which does not return on failure. The guard is
    // static so that the hook, a lambda without captures, can reach it. EXPECT_EXIT matches the
    // message against the child's standard error.
    EXPECT_EXIT(
        {
            log::LogOptions options;
            options.dir = dir;
            options.stdout_copy = false;
            static log::LogGuard guard;
            guard = log::init_logging(std::move(options));
            shell::set_before_exit([] { guard.flush(); });
            app::build_context_or_exit([] { return config::generate_context(config::AssetTable{}, std::nullopt, "1.x.0"); });
        },
        ::testing::ExitedWithCode(101), "context failed during its creation: invalid semantic version 1.x.0");
    // The parent reads the folder once the child is gone, so it finds only what reached the disk
    // before the exit.
    const std::string log_text = read_all(dir);
    EXPECT_NE(log_text.find("\"ERROR\""), std::string::npos) << log_text;
    EXPECT_NE(log_text.find("invalid semantic version 1.x.0"), std::string::npos) << log_text;
}

TEST(StartupDeathTest, ARestartWritesOutTheLogThenReplacesTheProcess) {
    const velmar::testing::TempDir tmp;
    const fs::path marker = tmp / "flushed";
    // With sh -c, the argument after the script becomes $0, here the marker's path. The shell
    // exits with 7 only if the marker exists, which proves that the hook ran before the exec;
    // without the marker it ends with 1.
    EXPECT_EXIT(
        {
            shell::set_before_exit([marker] { velmar::testing::write_file(marker, "flushed"); });
            shell::restart_process("/bin/sh", {"sh", "-c", "test -f \"$0\" && exit 7", marker.string()});
            std::_Exit(1);  // reached only when the new program could not start
        },
        ::testing::ExitedWithCode(7), "");
}

// The script looks itself up under /proc, so the test needs Linux. Exit code 3 means that a
// standard descriptor is missing, 4 that an end of the pipe was inherited, 2 that the pipe could
// not be made and 1 that the shell did not start.
TEST(StartupDeathTest, TheRestartedProgramInheritsOnlyTheStandardDescriptors) {
    // A pipe, open across exec by default as are the sockets the web engine keeps to its helper processes.
    EXPECT_EXIT(
        {
            int p[2];
            if (::pipe(p) != 0) std::_Exit(2);
            const std::string script = "for fd in 0 1 2; do [ -e /proc/$$/fd/$fd ] || exit 3; done; "
                                       "for fd in " + std::to_string(p[0]) + " " + std::to_string(p[1]) +
                                       "; do [ -e /proc/$$/fd/$fd ] && exit 4; done; exit 7";
            shell::restart_process("/bin/sh", {"sh", "-c", script});
            std::_Exit(1);
        },
        ::testing::ExitedWithCode(7), "");
}

// The new program starts as a fresh one would: the launcher's ignored SIGPIPE and the main thread's mask
// are not kept across exec, and its standard error is the one the launcher was given, not its writer's.
TEST(StartupDeathTest, TheRestartedProgramStartsWithADefaultSignalStateAndTheGivenStandardError) {
    const velmar::testing::TempDir tmp;
    const fs::path report = tmp / "report.jsonl";
    const fs::path given = tmp / "given-stderr.txt";
    // An ignored signal and a blocked mask both survive exec by default, so restart_process has to
    // undo them. The file is opened with O_CLOEXEC and would be closed by the exec; the new
    // program can have it only as a copy placed on descriptor 2.
    EXPECT_EXIT(
        {
            ::setenv("VELMAR_CHILD_REPORT", report.c_str(), 1);
            std::signal(SIGPIPE, SIG_IGN);
            sigset_t some;
            sigemptyset(&some);
            sigaddset(&some, SIGTERM);
            sigaddset(&some, SIGUSR1);
            ::sigprocmask(SIG_BLOCK, &some, nullptr);
            const int kept = ::open(given.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (kept < 0) std::_Exit(2);
            platform::set_standard_error_for_children(kept);
            const std::string program = velmar::testing::child_report_program().string();
            shell::restart_process(program, {program, "--again"});
            std::_Exit(1);
        },
        ::testing::ExitedWithCode(0), "");
    const auto reports = velmar::testing::child_reports(report);
    ASSERT_EQ(reports.size(), 1u);
    // The report leaves out the program's own name, which was passed as the first argument.
    EXPECT_EQ(reports[0]["argv"], nlohmann::json({"--again"}));
    EXPECT_EQ(reports[0]["fds"]["2"], given.string());
    velmar::testing::expect_fresh_start(reports[0]);
}

// The child's part: the given standard streams closed, then the start-up's first step.
[[noreturn]] void prepare_with_closed(std::vector<int> closed) {
    // SIGPIPE is put back to its default after this, so that an ignored state inherited from the
    // test runner cannot pass for the work of prepare_standard_streams.
    for (int fd : closed) ::close(fd);
    ::signal(SIGPIPE, SIG_DFL);
    struct stat null_dev {};
    if (::stat("/dev/null", &null_dev) != 0) std::_Exit(2);
    struct stat before[3] {};
    // On a closed descriptor fstat fails and the entry stays zeroed; that is fine, since only
    // descriptors that were open are compared with it.
    for (int fd = 0; fd < 3; ++fd) (void)::fstat(fd, &before[fd]);
    platform::prepare_standard_streams();
    // The exit code names the check and the descriptor: 10 and up for still closed, 20 and up for
    // not on /dev/null, 30 and up for an open one that was replaced. So 21 means that standard
    // output was closed and now leads somewhere else.
    for (int fd = 0; fd < 3; ++fd) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) std::_Exit(10 + fd);
        const bool was_closed = std::find(closed.begin(), closed.end(), fd) != closed.end();
        // The device number identifies the null device whatever path it was opened by.
        const bool on_null = S_ISCHR(st.st_mode) && st.st_rdev == null_dev.st_rdev;
        if (was_closed && !on_null) std::_Exit(20 + fd);
        // Device and inode together identify a file, so a descriptor reopened on another file is
        // noticed.
        if (!was_closed && (st.st_dev != before[fd].st_dev || st.st_ino != before[fd].st_ino)) std::_Exit(30 + fd);
    }
    // The next file opened gets a number of its own.
    const int next = ::open("/dev/null", O_RDONLY);
    // open returns the lowest free number, so 0 to 2 would mean a standard descriptor is still
    // free. A failed open gives -1 and is caught here too.
    if (next <= STDERR_FILENO) std::_Exit(40);
    // A reader that went away: the write fails, nothing ends the program.
    int p[2];
    if (::pipe(p) != 0) std::_Exit(2);
    ::close(p[0]);
    // Under the default action SIGPIPE would kill the child at this write, and death by signal
    // does not match ExitedWithCode.
    if (::write(p[1], "x", 1) != -1 || errno != EPIPE) std::_Exit(50);
    std::_Exit(7);
}

// Started with standard streams closed, the program has them on /dev/null before anything else, so that
// no file it opens takes their numbers (and gets what is written to standard output); the open ones stay
// as they are. A write to a pipe whose reader is gone fails instead of ending the program.
TEST(StartupDeathTest, StandardStreamsAreOpenAndABrokenPipeEndsNothing) {
    // The pair of standard input and error leaves a gap around an open descriptor 1, so filling
    // the numbers from 0 upwards without looking would disturb it.
    const std::vector<int> cases[] = {{}, {STDOUT_FILENO}, {STDIN_FILENO, STDERR_FILENO},
                                      {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}};
    for (const auto& closed : cases) {
        SCOPED_TRACE(::testing::PrintToString(closed));
        EXPECT_EXIT(prepare_with_closed(closed), ::testing::ExitedWithCode(7), "");
    }
}

}  // namespace
