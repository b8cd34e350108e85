#include "common/within_root.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace velmar {

namespace fs = std::filesystem;

namespace {

int failed(FolderStep* step, FolderStep which, int err) {
    if (step) *step = which;
    return err;
}

// A link at the name whose path is `path`: followed only when where it leads is inside the root, and
// opened there by that place.
int open_link(const fs::path& path, const fs::path& root, UniqueFd& out, FolderStep* step) {
    std::error_code ec;
    const fs::path real = fs::canonical(path, ec);
    const fs::path real_root = fs::weakly_canonical(root, ec);
    if (ec || !lies_within(real, real_root)) return failed(step, FolderStep::open, kLinkLeadsOut);
    out.reset(::open(real.c_str(), kFolderFlags));
    if (!out) return failed(step, FolderStep::open, errno);
    return 0;
}

}  // namespace

bool lies_within(const fs::path& real, const fs::path& real_root) {
    const std::string r = real.string(), base = real_root.string();
    return r == base || (r.size() > base.size() && r.starts_with(base) && (base.ends_with('/') || r[base.size()] == '/'));
}

Error link_out_of_root_error(const std::string& path) {
    return Error(fmt::format("{} is a link that leads outside the install root; nothing is written through it", path));
}

int open_folder_within(int dir, const char* name, const fs::path& path, const FolderWithin& how, UniqueFd& out,
                       FolderStep* step) {
    out.reset();
    // Each turn removes or makes what the last one found; another writer doing the same meanwhile only
    // makes the next open succeed. Three turns cover a file replaced by a folder that another one made.
    for (int turn = 0;; ++turn) {
        UniqueFd fd(::openat(dir, name, kFolderFlags | O_NOFOLLOW));
        if (fd) {
            out = std::move(fd);
            return 0;
        }
        const int err = errno;
        struct stat st {};
        const bool seen = ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (seen && S_ISLNK(st.st_mode)) return open_link(path, how.root, out, step);
        const bool missing = err == ENOENT, in_place = err == ENOTDIR && how.replace;
        if (!how.create || turn == 2 || !(missing || in_place)) return failed(step, FolderStep::open, err);
        // Never a folder: unlinkat without AT_REMOVEDIR refuses one, so a folder another writer just made
        // in this place stays.
        if (seen && !S_ISDIR(st.st_mode) && how.replace && ::unlinkat(dir, name, 0) != 0 && errno != ENOENT &&
            errno != EISDIR)
            return failed(step, FolderStep::remove, errno);
        if (::mkdirat(dir, name, 0777) != 0 && errno != EEXIST) return failed(step, FolderStep::make, errno);
    }
}

}  // namespace velmar
