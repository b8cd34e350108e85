#pragma once
// The message a second start hands to the running launcher: one line of JSON {"args": [...], "cwd": "..."}.
// Qt-free, so that its reading can be tried on its own.

#include <string>
#include <string_view>
#include <vector>

namespace velmar::shell {

struct HandOver {
    std::vector<std::string> args;
    std::string cwd;
    bool operator==(const HandOver&) const = default;
};

// The line to send, with its final line feed; bytes that are not UTF-8 become U+FFFD.
std::string encode_hand_over(const HandOver& message);

// The message in one line (without its line feed). Whatever is not the message (not JSON, not an
// object, members of other types) reads as empty members; never fails.
HandOver decode_hand_over(std::string_view line);

}  // namespace velmar::shell
