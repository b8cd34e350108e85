/*
 * Turns a destination fault into words and makes a path fit to show in a message.
 */
#include "common/destination_path.hpp"

#include <fmt/format.h>

namespace velmar {

static_assert(kMaxNameBytes == 255, "the text of too_long names the limit");

std::string_view destination_fault_text(DestinationFault fault) {
    switch (fault) {
        case DestinationFault::none: return "it is a valid destination";
        case DestinationFault::leaves_root: return "it would leave the install root";
        case DestinationFault::control_character: return "a name in it holds a control character";
        case DestinationFault::too_long: return "a name in it is longer than 255 bytes";
        case DestinationFault::no_file_name: return "it names no file";
    }
    // Reached only by a value outside the enumeration, as each named fault returns above.
    return "it is no destination";
}

std::string shown_destination(std::string_view path) {
    if (path.empty()) return "\"\"";  // not nothing at all
    std::string out;
    out.reserve(path.size());
    for (char c : path) {
        if (static_cast<unsigned char>(c) < 0x20) out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
        else out += c;
    }
    return out;
}

}  // namespace velmar
