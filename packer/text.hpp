#pragma once
// UTF-8 checks and conversions for names and command-line values that arrive as raw bytes.

#include <string>
#include <string_view>

#include "common/text.hpp"

namespace kitpress {

using velmar::is_valid_utf8;
using velmar::utf8_lossy;

// Strips Unicode white space (not the byte-order mark) from both ends of valid UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace kitpress
