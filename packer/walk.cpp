/*
 * Turns three source folders into one ordered list of files and derives the install paths and
 * modes of each. Every tree is walked depth first with an explicit stack, sorted by rel, checked,
 * and only then appended, so the first error ends the collection and no partial list is returned.
 * Destinations are computed from tree and rel alone, which is why rel must be final before the
 * check.
 */
#include "packer/walk.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/destination_path.hpp"
#include "packer/text.hpp"

namespace kitpress {

namespace fs = std::filesystem;

namespace {

velmar::Error walk_error(const fs::path& path, const std::error_code& ec) {
    velmar::Error e(ec.message());
    e.context("IO error for operation on " + path.string() + ": " + ec.message());
    return e;
}

// One open folder of the walk. The iterator already points at the next entry to handle, so a
// parent resumes where it stopped once its subfolder's frame is popped.
struct Frame {
    fs::directory_iterator it;
    std::string rel;  // rel of the folder, "" for the root
};

}  // namespace

// Exact, case-sensitive comparisons apart from the .tmp suffix, which also matches a name that is
// nothing but ".tmp".
bool is_ignored_name(std::string_view name) {
    return name == ".git" || name == "Thumbs.db" || name == ".DS_Store" || name.ends_with(".tmp");
}

velmar::Result<std::vector<SourceFile>> walk_tree(const fs::path& root, SourceTree tree) {
    std::vector<SourceFile> out;
    std::error_code ec;
    // The root itself may be a link to a folder: it is followed.
    fs::file_status root_status = fs::status(root, ec);
    if (ec) return walk_error(root, ec);
    if (!fs::is_directory(root_status)) return walk_error(root, std::make_error_code(std::errc::not_a_directory));

    std::vector<Frame> stack;
    {
        fs::directory_iterator it(root, ec);
        if (ec) return walk_error(root, ec);
        stack.push_back({std::move(it), std::string()});
    }
    while (!stack.empty()) {
        Frame& top = stack.back();
        // A default-constructed directory_iterator is the end iterator, so this also covers an
        // empty folder.
        if (top.it == fs::directory_iterator()) {
            stack.pop_back();
            continue;
        }
        // Entry and rel are copied because the increment invalidates what the iterator refers to,
        // and the push_back further down may reallocate the stack and leave top dangling. Nothing
        // may use top after that push.
        const fs::directory_entry entry = *top.it;
        const std::string folder_rel = top.rel;
        top.it.increment(ec);
        // A failed increment concerns the listing of the folder, so the error names the parent and
        // not the entry just read.
        if (ec) return walk_error(entry.path().parent_path(), ec);

        const std::string name = entry.path().filename().string();
        if (is_ignored_name(name)) continue;
        // The type comes with the folder's listing; the entry is queried only on a file system that
        // gives none.
        const bool link = entry.is_symlink(ec);
        if (ec) return walk_error(entry.path(), ec);
        // Links must be dropped before the next query, since is_directory follows them: a link to
        // a parent folder would otherwise send the walk round in a loop.
        if (link) continue;
        const bool folder = entry.is_directory(ec);
        if (ec) return walk_error(entry.path(), ec);
        const bool regular = !folder && entry.is_regular_file(ec);
        if (ec) return walk_error(entry.path(), ec);
        // Pipes, sockets and devices are left out here without an error.
        if (!folder && !regular) continue;

        std::string rel_name = utf8_lossy(name);
        // Only rel is rewritten: a file named a\b gets rel "a/b", while path keeps the name as it
        // is on disk.
        std::replace(rel_name.begin(), rel_name.end(), '\\', '/');
        std::string rel = folder_rel.empty() ? rel_name : folder_rel + "/" + rel_name;

        if (folder) {
            fs::directory_iterator it(entry.path(), ec);
            if (ec) return walk_error(entry.path(), ec);
            stack.push_back({std::move(it), std::move(rel)});
            continue;
        }
        out.push_back({entry.path(), std::move(rel), tree});
    }
    return out;
}

velmar::Result<std::vector<SourceFile>> collect_source_files(const fs::path& shared, const fs::path& windows_overlay,
                                                             const fs::path& macos_overlay) {
    std::vector<SourceFile> all;
    const std::pair<const fs::path*, SourceTree> trees[] = {
        {&shared, SourceTree::Shared},
        {&windows_overlay, SourceTree::WindowsOverlay},
        {&macos_overlay, SourceTree::MacosOverlay},
    };
    for (auto [root, tree] : trees) {
        auto files = walk_tree(*root, tree);
        if (!files.ok()) return std::move(files).error();
        // std::string compares as unsigned bytes, so this is the byte order of the UTF-8 text.
        std::stable_sort(files->begin(), files->end(),
                         [](const SourceFile& a, const SourceFile& b) { return a.rel < b.rel; });
        // Checking after the sort makes the reported file the first refused one in byte order,
        // independent of the order in which the folder was listed.
        for (const auto& file : *files) VELMAR_CHECK(check_destinations(file));
        all.insert(all.end(), std::make_move_iterator(files->begin()), std::make_move_iterator(files->end()));
    }
    return all;
}

namespace {

// The mode follows from the suffix alone: rel "bin/tool.exe" becomes "app/bin/tool.exe" with mode
// 0100755.
velmar::Destination windows_destination(const std::string& rel) {
    std::string path = "app/" + rel;
    std::uint32_t mode = path.ends_with(".exe") ? kModeExecutable : kModeRegular;
    return {velmar::Platform::Windows, std::move(path), mode};
}

// Takes the full path, since the prefix decides the mode. An overlay file with rel
// "Contents/MacOS/run" becomes executable; a shared file is placed under Contents/Resources/ and
// stays regular.
velmar::Destination macos_destination(std::string path) {
    std::uint32_t mode = path.starts_with("Vavur.app/Contents/MacOS/") ? kModeExecutable : kModeRegular;
    return {velmar::Platform::Macos, std::move(path), mode};
}

}  // namespace

std::vector<velmar::Destination> source_destinations(const SourceFile& file) {
    switch (file.tree) {
        case SourceTree::Shared:
            return {windows_destination(file.rel), macos_destination("Vavur.app/Contents/Resources/" + file.rel)};
        case SourceTree::WindowsOverlay:
            return {windows_destination(file.rel)};
        case SourceTree::MacosOverlay:
            return {macos_destination("Vavur.app/" + file.rel)};
    }
    return {};
}

// Stops at the first refused destination. The source path goes through utf8_lossy because names on
// disk may hold bytes that are not UTF-8.
velmar::Status check_destinations(const SourceFile& file) {
    for (const auto& d : source_destinations(file)) {
        const velmar::DestinationFault fault = velmar::destination_fault(d.path);
        if (fault == velmar::DestinationFault::none) continue;
        return velmar::Error(fmt::format("invalid destination path {}: {}", velmar::shown_destination(d.path),
                                         velmar::destination_fault_text(fault)))
            .context(fmt::format("{} cannot be packed: no launcher could install it",
                                 velmar::shown_destination(utf8_lossy(file.path.string()))));
    }
    return {};
}

}  // namespace kitpress
