#pragma once
// UTF-8 checks and conversions for names and command-line values that arrive as raw bytes.

#include <string>
#include <string_view>

#include "common/text.hpp"

namespace kitpress {

using velmar::is_valid_utf8;
using velmar::trim_unicode_space;
using velmar::utf8_lossy;

}  // namespace kitpress
