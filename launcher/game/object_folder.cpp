/*
 * Walks from the install root to an object's prefix folder one descriptor at a time, and deletes
 * entries by name inside an open folder. open_object_folder opens the root by path, then passes
 * each descriptor to open_step as the parent of the next step, so the caller receives the prefix
 * folder alone. The removal half takes such a descriptor and calls itself for nested folders.
 */
#include "launcher/game/object_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/within_root.hpp"
#include "launcher/game/paths.hpp"

namespace velmar::game {

namespace fs = std::filesystem;

namespace {

// `name` below the open folder `dir` (whose path is `path`), never through a link that leaves the root.
// The launcher owns these folders: with `create`, a missing one is made, and a file, a pipe or a socket
// standing in its place is removed for it.
Result<UniqueFd> open_step(int dir, const std::string& name, const fs::path& path, const fs::path& root, bool create,
                           bool* leads_out) {
    UniqueFd fd;
    FolderStep step = FolderStep::open;
    const int err = open_folder_within(dir, name.c_str(), path, {root, create, create}, fd, &step);
    if (err == 0) return fd;
    if (err == kLinkLeadsOut) {
        if (leads_out) *leads_out = true;
        return link_out_of_root_error(path.string());
    }
    // The step that failed picks the verb, so the message names the operation as well as the
    // folder.
    const char* what = step == FolderStep::remove ? "rm" : step == FolderStep::make ? "mkdir" : "open";
    return file_error(err).context(fmt::format("{} {}", what, path.string()));
}

}  // namespace

// The root can stay empty because only the last component is used. Going through object_path keeps
// the name equal to the one in the object's full path.
std::string object_file_name(std::string_view id) { return object_path(fs::path(), id).filename().string(); }

int remove_entry_at(int dir, const char* name) {
    struct stat st {};
    // A link is described as itself here, so a link to a folder takes the plain unlink at the end
    // and its target stays untouched.
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (S_ISDIR(st.st_mode)) {
        UniqueFd folder(::openat(dir, name, kFolderFlags | O_NOFOLLOW));
        if (!folder) return errno;
        std::vector<FolderEntry> entries;
        if (int err = list_folder(folder.get(), entries)) return err;
        // ENOENT from a child means it went away after the listing, which is the wanted result.
        // Other errors stop the removal with part of the folder already gone.
        for (const auto& e : entries)
            if (int err = remove_entry_at(folder.get(), e.name.c_str()); err != 0 && err != ENOENT) return err;
        folder.reset();
        // This succeeds only on an empty folder, so an entry added after the listing makes the
        // call fail.
        if (::unlinkat(dir, name, AT_REMOVEDIR) != 0) return errno;
        return 0;
    }
    if (::unlinkat(dir, name, 0) != 0) return errno;
    return 0;
}

Result<UniqueFd> open_object_folder(const fs::path& root, std::string_view id, bool create, bool* leads_out) {
    // Cleared first because open_step only ever sets it to true; a failure to open the root must
    // read as false.
    if (leads_out) *leads_out = false;
    const fs::path folder = object_path(root, id).parent_path();
    UniqueFd dir(::open(root.c_str(), kFolderFlags));
    if (!dir) {
        if (errno != ENOENT || !create) return file_error(errno).context(fmt::format("open {}", root.string()));
        VELMAR_CHECK(create_dirs(root));
        dir = UniqueFd(::open(root.c_str(), kFolderFlags));
        if (!dir) return file_error(errno).context(fmt::format("open {}", root.string()));
    }
    fs::path path = root;
    // For "b3:ab12" the steps are "_cas" and "ab". The parent descriptor is replaced only after
    // the child has been opened from it.
    for (const fs::path& step : {fs::path("_cas"), folder.filename()}) {
        path /= step;
        dir = VELMAR_TRY(open_step(dir.get(), step.string(), path, root, create, leads_out));
    }
    return dir;
}

}  // namespace velmar::game
