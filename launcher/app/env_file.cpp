/*
 * Turns the first acceptable ".env" of a search into process environment variables.
 * load_env_search proposes the candidates; load_env_file reads each one whole through
 * read_trusted, checks its encoding and only then hands its lines to apply_line, so a refused file
 * leaves the environment untouched. The reason string tells the outcomes apart: it stays empty for
 * a file that is not there and is filled for one worth reporting. Setting variables takes no lock,
 * so this belongs before other threads use the environment.
 */
#include "launcher/app/env_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include "common/file_io.hpp"
#include "common/text.hpp"

namespace velmar::app {
namespace {

constexpr std::size_t kMaxEnvFileSize = 1024 * 1024;

// Why a file is not safe to trust, or nothing when it is.
const char* unsafe_reason(const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (st.st_uid != ::geteuid() && st.st_uid != 0) return "owned by another user";
    // One such bit is enough: mode 0664 is refused, 0644 passes.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by group or others";
    if (static_cast<std::size_t>(st.st_size) > kMaxEnvFileSize) return "larger than 1 MiB";
    return nullptr;
}

// Reads the whole candidate when it is safe to trust; nothing when not (*why says so when it exists).
std::optional<std::string> read_trusted(const std::filesystem::path& file, std::string* why) {
    UniqueFd file_fd;
    struct stat st {};
    if (int err = open_regular(file, file_fd, &st)) {
        // A missing file, or a path through something that is no folder, leaves why empty, which
        // load_env_file takes as nothing to report.
        if (err == kNotRegularFile || err == EISDIR) *why = "not a regular file";
        else if (err != ENOENT && err != ENOTDIR) *why = "cannot be opened: " + file_error_text(err);
        return std::nullopt;
    }
    const int fd = file_fd.get();
    std::optional<std::string> out;
    const char* unsafe = nullptr;
    if ((unsafe = unsafe_reason(st)) != nullptr) {
        *why = unsafe;
    } else {
        std::string text;
        char buf[16384];
        bool ok = true;
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                *why = std::string("cannot be read: ") + std::strerror(errno);
                ok = false;
                break;
            }
            if (n == 0) break;
            text.append(buf, static_cast<std::size_t>(n));
            if (text.size() > kMaxEnvFileSize) {  // grew after the check
                *why = "larger than 1 MiB";
                ok = false;
                break;
            }
        }
        if (ok) out = std::move(text);
    }
    return out;
}

void apply_line(std::string_view line) {
    const std::string_view trimmed = trim_unicode_space(line);
    if (trimmed.empty() || trimmed.front() == '#') return;
    // The first "=" splits the line, so "A = b=c" sets A to "b=c"; quotes are kept as part of the
    // value.
    auto eq = trimmed.find('=');
    if (eq == std::string_view::npos) return;
    const std::string name(trim_unicode_space(trimmed.substr(0, eq)));
    const std::string value(trim_unicode_space(trimmed.substr(eq + 1)));
    if (name.empty() || value.empty()) return;
    // The system cannot hold a NUL inside a name or value: such a line is skipped.
    if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) return;
    // Lines applied earlier count as set too: of "A=1" and a later "A=2", the first wins. A
    // variable set to an empty text also keeps its place.
    if (std::getenv(name.c_str()) != nullptr) return;
    ::setenv(name.c_str(), value.c_str(), 0);
}

}  // namespace

bool load_env_file(const std::filesystem::path& file, std::vector<EnvFilePassedOver>* passed_over) {
    std::string why;
    auto text = read_trusted(file, &why);
    if (text && !is_valid_utf8(*text)) why = "not UTF-8 text";
    // Text that was read but is not UTF-8 arrives here with both text and why set, so both are
    // tested.
    if (!text || !why.empty()) {
        if (passed_over && !why.empty()) passed_over->push_back({file, why});
        return false;
    }
    std::string_view rest(*text);
    // A byte-order mark from an editor would otherwise become part of the first name.
    if (rest.substr(0, 3) == "\xEF\xBB\xBF") rest.remove_prefix(3);
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        apply_line(line);
        // A last line without a line feed ends here; npos + 1 would wrap to 0 and the same line
        // would come round forever.
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return true;
}

std::optional<std::filesystem::path> load_env_search(const std::optional<std::filesystem::path>& exe_dir,
                                                     const std::optional<std::filesystem::path>& work_dir,
                                                     std::vector<EnvFilePassedOver>* passed_over) {
    if (exe_dir && !exe_dir->empty()) {
        auto candidate = *exe_dir / ".env";
        if (load_env_file(candidate, passed_over)) return candidate;
    }
    if (!work_dir || work_dir->empty()) return std::nullopt;
    std::filesystem::path dir = *work_dir;
    for (;;) {
        auto candidate = dir / ".env";
        if (load_env_file(candidate, passed_over)) return candidate;
        auto parent = dir.parent_path();
        // The root is its own parent, and a relative path runs out: "a/b" tries "a/b", then "a",
        // then ends.
        if (parent == dir || parent.empty()) return std::nullopt;
        dir = parent;
    }
}

std::optional<std::filesystem::path> executable_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return std::nullopt;
    return exe.parent_path();
}

std::optional<std::filesystem::path> working_dir() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return std::nullopt;
    return cwd;
}

}  // namespace velmar::app
