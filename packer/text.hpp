#pragma once
// UTF-8 checks and conversions for names and command-line values that arrive as raw bytes.

#include <string>
#include <string_view>

namespace kitpress {

bool is_valid_utf8(std::string_view bytes);

// Each maximal invalid sequence becomes U+FFFD; valid text is returned unchanged.
std::string utf8_lossy(std::string_view bytes);

// Strips Unicode white space (not the byte-order mark) from both ends of valid UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace kitpress
