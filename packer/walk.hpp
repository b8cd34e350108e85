#pragma once
// Collection of the build's three source trees into one ordered list, and where each file goes.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/manifest.hpp"

namespace kitpress {

enum class SourceTree { Shared = 0, WindowsOverlay = 1, MacosOverlay = 2 };

struct SourceFile {
    std::filesystem::path path;  // the root as typed, joined with the components below it
    std::string rel;             // "/"-joined components below the root, as UTF-8 text
    SourceTree tree = SourceTree::Shared;
};

inline constexpr std::uint32_t kModeExecutable = 0100755;  // 33261
inline constexpr std::uint32_t kModeRegular = 0100644;     // 33188

// Names never collected, and never descended into when they are folders.
bool is_ignored_name(std::string_view name);

// Shared tree first, then the Windows overlay, then the macOS overlay; each tree sorted by the bytes of
// rel. Links below a root are neither collected nor followed. A file with a destination that no launcher
// installs (check_destinations) ends the collection with its error.
velmar::Result<std::vector<SourceFile>> collect_source_files(const std::filesystem::path& shared,
                                                             const std::filesystem::path& windows_overlay,
                                                             const std::filesystem::path& macos_overlay);

// One tree's files, unsorted, in walk order.
velmar::Result<std::vector<SourceFile>> walk_tree(const std::filesystem::path& root, SourceTree tree);

std::vector<velmar::Destination> source_destinations(const SourceFile& file);

// Whether each destination of the file passes the launcher's rule for destination paths; the error
// names the file and says why its destination is refused.
velmar::Status check_destinations(const SourceFile& file);

}  // namespace kitpress
