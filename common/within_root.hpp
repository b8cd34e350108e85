#pragma once
// Folders below a root that the program writes into, opened so that nothing is written, renamed or
// deleted through a link that leads out of the root: each folder is opened from the one above without
// following a link, a link met there is followed only when where it leads lies within the root, and the
// caller works from the descriptor, never from the path again.

#include <filesystem>
#include <string>

#include "common/error.hpp"
#include "common/file_io.hpp"

namespace velmar {

// Whether a resolved path is the resolved root or lies below it.
bool lies_within(const std::filesystem::path& real, const std::filesystem::path& real_root);

// "{} is a link that leads outside the install root; nothing is written through it".
Error link_out_of_root_error(const std::string& path);

// open_folder_within's own failure: a link stands at the name and leads outside the root (or nowhere
// that can be resolved). No errno says that.
inline constexpr int kLinkLeadsOut = -3;

// What open_folder_within does where no folder stands at the name.
struct FolderWithin {
    const std::filesystem::path& root;  // where a link may lead: here or below
    bool create = false;                // make a missing folder
    bool replace = false;               // with create, remove a file, a pipe or a socket in its place
};

// Which call failed.
enum class FolderStep { open, remove, make };

// Opens `name` in the folder open at `dir` (whose path is `path`, at or below the root) as a folder.
// A link at the name is followed only when where it leads is within the root, and opened there by that
// place. Returns 0 or the error: kLinkLeadsOut, or the errno of the step named in `step` (ENOTDIR when
// something other than a folder stands there and is not to be replaced).
[[nodiscard]] int open_folder_within(int dir, const char* name, const std::filesystem::path& path,
                                     const FolderWithin& how, UniqueFd& out, FolderStep* step = nullptr);

}  // namespace velmar
