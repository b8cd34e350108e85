#pragma once
// The one rule for a release's destination paths: what the packer refuses to write and the launcher
// refuses to install are the same paths, so that every release the packer makes can be installed.

#include <cstddef>
#include <string>
#include <string_view>

namespace velmar {

// Longest file name the file systems take, in bytes.
inline constexpr std::size_t kMaxNameBytes = 255;

// Why a path is no destination:
// - leaves_root: a segment that could leave the root or name a drive or a Windows separator ("..", "\\",
//   ":");
// - control_character: a segment holding a character below U+0020 (a NUL would cut the name short where
//   the system reads it, and no Windows file name holds any of them);
// - too_long: a segment longer than any file system takes (the write would fail only at its rename);
// - no_file_name: no non-empty segment, or "." as the last one: the path names the root or a folder,
//   and a file written there would land in the folder above.
enum class DestinationFault { none, leaves_root, control_character, too_long, no_file_name };

inline DestinationFault segment_fault(std::string_view seg) {
    if (seg == ".." || seg.find('\\') != std::string_view::npos || seg.find(':') != std::string_view::npos)
        return DestinationFault::leaves_root;
    for (char c : seg)
        if (static_cast<unsigned char>(c) < 0x20) return DestinationFault::control_character;
    if (seg.size() > kMaxNameBytes) return DestinationFault::too_long;
    return DestinationFault::none;
}

// Calls fn with each non-empty '/'-separated segment of the path, in order, up to the first segment with
// a fault, which it returns (no more calls then); once every segment passed, no_file_name when the path
// names no file. Empty segments are skipped and "." is a name like any other but the last.
template <class Fn>
DestinationFault walk_destination(std::string_view path, Fn&& fn) {
    std::string_view last;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view seg = path.substr(start, end - start);
        if (!seg.empty()) {
            if (const DestinationFault fault = segment_fault(seg); fault != DestinationFault::none) return fault;
            fn(seg);
            last = seg;
        }
        start = end + 1;
    }
    return last.empty() || last == "." ? DestinationFault::no_file_name : DestinationFault::none;
}

inline DestinationFault destination_fault(std::string_view path) {
    return walk_destination(path, [](std::string_view) {});
}

// Why, in a few words: "it would leave the install root", "a name in it holds a control character", ...
std::string_view destination_fault_text(DestinationFault fault);

// The path as a message may show it: each control character below U+0020 written as \u00XX, and an
// empty path as "".
std::string shown_destination(std::string_view path);

}  // namespace velmar
