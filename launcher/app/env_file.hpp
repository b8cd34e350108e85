#pragma once
// The optional environment file ".env": NAME=VALUE lines that add variables to the process environment
// at the very start, before logging exists. Variables already set always win over the file.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmar::app {

// A candidate that exists but was passed over, and why ("writable by group or others", ...).
struct EnvFilePassedOver {
    std::filesystem::path file;
    std::string reason;
};

// Applies one candidate file. True when the whole file was read as UTF-8 text (whether or not a line set
// anything); false for a missing, unreadable, non-UTF-8 or unsafe file (nothing is set then).
// Unsafe: not a regular file, owned by another user than us or root, writable by group or others, or
// larger than 1 MiB, so that a shared folder up the tree cannot redirect the launcher's endpoints.
// When passed_over is given, an unsafe or non-UTF-8 file is added to it (a missing one is not).
bool load_env_file(const std::filesystem::path& file, std::vector<EnvFilePassedOver>* passed_over = nullptr);

// The start-up search: ".env" next to the executable, else in the working folder and each of its parents
// up to the root; stops at the first file read. An absent folder is skipped (an absent working folder
// ends the search). Returns the file applied, if any; the files passed over on the way go to
// passed_over, for the log once it exists.
std::optional<std::filesystem::path> load_env_search(const std::optional<std::filesystem::path>& exe_dir,
                                                     const std::optional<std::filesystem::path>& work_dir,
                                                     std::vector<EnvFilePassedOver>* passed_over = nullptr);

// The folder of the running executable, when it can be determined.
std::optional<std::filesystem::path> executable_dir();
// The current working folder, when it can be determined.
std::optional<std::filesystem::path> working_dir();

}  // namespace velmar::app
