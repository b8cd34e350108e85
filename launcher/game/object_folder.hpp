#pragma once
// The folders of the local object store, opened so that nothing is written, renamed or deleted through a
// link that leads out of the install root: "_cas" and each prefix folder are opened from the folder above
// without following a link, and the caller works from the descriptor, never from the path again.

#include <filesystem>
#include <string_view>

#include "common/error.hpp"
#include "common/file_io.hpp"

namespace velmar::game {

// root/_cas/<prefix> of the object, as a descriptor. A link met at "_cas" or at the prefix folder that
// leads outside the root fails with "{} is a link that leads outside the install root; nothing is
// written through it"; one that stays inside is followed, as a folder on the way to a game file is.
// With `create` missing folders are made, and a file, a pipe or a socket in the place of "_cas" or of
// the prefix folder is replaced by one. Other failures are the file system's error under "open {}",
// "rm {}" or "mkdir {}" naming the folder's path.
// `leads_out`, when given, tells whether the failure is that link's.
Result<UniqueFd> open_object_folder(const std::filesystem::path& root, std::string_view id, bool create,
                                    bool* leads_out = nullptr);

// Removes what stands at `name` in the open folder `dir`, never following a link: a file, a link, a
// pipe or a socket itself, a folder with everything in it. Returns 0 or the errno (ENOENT when nothing
// is there).
[[nodiscard]] int remove_entry_at(int dir, const char* name);

// The file name of an object in its folder: the id's hex digits.
std::string object_file_name(std::string_view id);

}  // namespace velmar::game
