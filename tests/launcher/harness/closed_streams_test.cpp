// The harness started with its standard output and error closed opens them on /dev/null first, as the
// product does: no file it opens takes their numbers, so its protocol lines never land in the log file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/foundation_fixtures.hpp"

extern char** environ;

namespace velmar {
namespace {

namespace fs = std::filesystem;

// With an error_code the lookup does not throw: a descriptor that is not open, or a process that
// has gone, gives an empty string and the comparison with /dev/null simply fails.
std::string link_of(pid_t pid, int fd) {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec).string();
}

// Returns empty text while the folder does not exist yet, so it can be polled from the moment the
// child is spawned.
std::string logs_text(const fs::path& dir) {
    std::string text;
    if (fs::exists(dir))
        for (const auto& f : fs::directory_iterator(dir)) text += testing::read_file(f.path());
    return text;
}

TEST(HarnessStreams, ClosedStandardOutputAndErrorAreOpenedOnDevNull) {
    testing::TempDir dir;
    const fs::path logs = dir / "local" / "Velmar" / "logs";
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (const std::string& v : {"HOME=" + (dir / "home").string(), "XDG_CONFIG_HOME=" + (dir / "config").string(),
                                 "APPDATA=" + (dir / "roaming").string(), "LOCALAPPDATA=" + (dir / "local").string()})
        env.push_back(v);
    // These pointers refer into the strings of env, so env must not change until the spawn is
    // done. The list has to end with a null pointer.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = std::string(VELMAR_BINARY_DIR) + "/bin/velmar_harness";
    char* argv[] = {program.data(), nullptr};

    int input[2];
    // Close-on-exec keeps the write end out of the child. If the child inherited it, its own input
    // would never reach the end and the waitpid below would hang.
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate on standard input does not carry the close-on-exec flag, so it survives into
    // the program while the original pipe ends do not.
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, STDERR_FILENO);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ASSERT_EQ(spawned, 0);

    const std::string call = R"({"id":1,"cmd":"web_base_url"})" "\n";
    EXPECT_EQ(::write(input[1], call.data(), call.size()), static_cast<ssize_t>(call.size()));
    // Once it logs, its start-up has opened the log file.
    EXPECT_TRUE(testing::eventually([&] { return logs_text(logs).find("velmar-harness starting up") != std::string::npos; }));
    // Checked while the write end is still open: the child is waiting for more input, so its /proc
    // entries can be read.
    EXPECT_EQ(link_of(pid, STDOUT_FILENO), "/dev/null");
    EXPECT_EQ(link_of(pid, STDERR_FILENO), "/dev/null");
    ::close(input[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // The log file holds log lines only.
    const std::string text = logs_text(logs);
    // Walks the complete lines, from at up to each newline. Parsing without exceptions turns bad
    // text into a non-object, which fails the check, and a stray reply such as {"id":1,"ok":""}
    // fails for lack of timestamp and level.
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
        const auto line = nlohmann::json::parse(text.substr(at, nl - at), nullptr, false);
        EXPECT_TRUE(line.is_object() && line.contains("timestamp") && line.contains("level")) << text.substr(at, nl - at);
    }
}

}  // namespace
}  // namespace velmar
