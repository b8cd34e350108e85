#include "launcher/game/prune.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "common/file_io.hpp"
#include "launcher/game/object_folder.hpp"
#include "launcher/game/paths.hpp"

namespace velmar::game {

namespace fs = std::filesystem;

namespace {

// A folder below `dir`, opened without following a link; none (and no error) when the name is a link or
// no folder, or when it is gone.
Result<UniqueFd> open_subfolder(int dir, const std::string& name) {
    UniqueFd fd(::openat(dir, name.c_str(), kFolderFlags | O_NOFOLLOW));
    if (fd) return fd;
    const int err = errno;
    if (err == ELOOP || err == ENOTDIR || err == ENOENT) return UniqueFd();
    return file_error(err);
}

}  // namespace

Result<std::uint64_t> prune_object_store(const fs::path& root, const Manifest& manifest) {
    auto keep = required_objects(manifest, Platform::Windows);
    keep.merge(required_objects(manifest, Platform::Macos));

    // Everything below the root is reached from opened folders, never by a path again: a link put in
    // place of "_cas" or of a folder in it (even while the prune runs) is never followed, so no file
    // outside the cache is ever deleted.
    UniqueFd root_fd(::open(root.c_str(), kFolderFlags));
    if (!root_fd) return std::uint64_t{0};
    struct stat cas_info {};
    // A file or a pipe in the place of "_cas" holds no object: there is nothing to prune.
    if (::fstatat(root_fd.get(), "_cas", &cas_info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(cas_info.st_mode))
        return std::uint64_t{0};
    const fs::path cas_path = root / "_cas";
    UniqueFd cas(::openat(root_fd.get(), "_cas", kFolderFlags | O_NOFOLLOW));
    if (!cas) {
        // Changed since it was looked at.
        if (errno == ELOOP || errno == ENOENT || errno == ENOTDIR) return std::uint64_t{0};
        return file_error(errno).context(fmt::format("open {}", cas_path.string()));
    }

    std::uint64_t deleted = 0;
    std::vector<FolderEntry> top, files;
    if (int err = list_folder(cas.get(), top)) return file_error(err).context(fmt::format("list {}", cas_path.string()));
    for (const auto& folder : top) {
        // Links (and junctions) are never followed; files directly in "_cas" are left alone.
        if (folder.kind != FolderEntry::Kind::folder) continue;
        auto sub = open_subfolder(cas.get(), folder.name);
        if (!sub.ok()) return std::move(sub).error().context(fmt::format("open {}", (cas_path / folder.name).string()));
        if (!*sub) continue;
        if (int err = list_folder(sub->get(), files))
            return file_error(err).context(fmt::format("list {}", (cas_path / folder.name).string()));
        for (const auto& file : files) {
            // Links are neither followed nor removed.
            if (file.kind == FolderEntry::Kind::link) continue;
            if (file.name.ends_with(".tmp")) continue;
            const bool kept = keep.count("b3:" + file.name) != 0;
            // A file goes unless the release needs it. Only a file is an object: a pipe or a socket goes
            // whatever its name, and a folder goes where it stands in the place of an object the release
            // needs (any other folder is left alone).
            if (file.kind == FolderEntry::Kind::file && kept) continue;
            if (file.kind == FolderEntry::Kind::folder && !kept) continue;
            const int err = remove_entry_at(sub->get(), file.name.c_str());
            if (err == ENOENT) continue;  // already gone
            if (err != 0) return file_error(err).context(fmt::format("rm {}", (cas_path / folder.name / file.name).string()));
            ++deleted;
        }
    }
    return deleted;
}

}  // namespace velmar::game
