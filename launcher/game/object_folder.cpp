#include "launcher/game/object_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "launcher/game/paths.hpp"

namespace velmar::game {

namespace fs = std::filesystem;

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// `name` below the open folder `dir` (whose path is `path`), never through a link that leaves the root.
Result<UniqueFd> open_step(int dir, const std::string& name, const fs::path& path, const fs::path& root, bool create,
                           bool* leads_out) {
    UniqueFd fd(::openat(dir, name.c_str(), kFolderFlags | O_NOFOLLOW));
    if (!fd && errno == ENOENT && create) {
        if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) return file_error(errno);
        fd = UniqueFd(::openat(dir, name.c_str(), kFolderFlags | O_NOFOLLOW));
    }
    if (fd) return fd;
    const int err = errno;
    struct stat st {};
    if ((err != ELOOP && err != ENOTDIR) || ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode))
        return file_error(err);
    // A link: followed only when where it leads is inside the root, and opened there by that place.
    std::error_code ec;
    const fs::path real = fs::canonical(path, ec);
    const fs::path real_root = fs::weakly_canonical(root, ec);
    if (ec || !lies_within(real, real_root)) {
        if (leads_out) *leads_out = true;
        return link_out_of_root_error(path.string());
    }
    fd = UniqueFd(::open(real.c_str(), kFolderFlags));
    if (!fd) return file_error(errno);
    return fd;
}

}  // namespace

std::string object_file_name(std::string_view id) { return object_path(fs::path(), id).filename().string(); }

int remove_entry_at(int dir, const char* name) {
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (S_ISDIR(st.st_mode)) {
        UniqueFd folder(::openat(dir, name, kFolderFlags | O_NOFOLLOW));
        if (!folder) return errno;
        std::vector<FolderEntry> entries;
        if (int err = list_folder(folder.get(), entries)) return err;
        for (const auto& e : entries)
            if (int err = remove_entry_at(folder.get(), e.name.c_str()); err != 0 && err != ENOENT) return err;
        folder.reset();
        if (::unlinkat(dir, name, AT_REMOVEDIR) != 0) return errno;
        return 0;
    }
    if (::unlinkat(dir, name, 0) != 0) return errno;
    return 0;
}

Result<UniqueFd> open_object_folder(const fs::path& root, std::string_view id, bool create, bool* leads_out) {
    if (leads_out) *leads_out = false;
    const fs::path folder = object_path(root, id).parent_path();
    UniqueFd dir(::open(root.c_str(), kFolderFlags));
    if (!dir) {
        if (errno != ENOENT || !create) return file_error(errno);
        VELMAR_CHECK(create_dirs(root));
        dir = UniqueFd(::open(root.c_str(), kFolderFlags));
        if (!dir) return file_error(errno);
    }
    fs::path path = root;
    for (const fs::path& step : {fs::path("_cas"), folder.filename()}) {
        path /= step;
        dir = VELMAR_TRY(open_step(dir.get(), step.string(), path, root, create, leads_out));
    }
    return dir;
}

}  // namespace velmar::game
