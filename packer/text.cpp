/*
 * Trims white space from both ends of UTF-8 text by decoding one character at a time and testing
 * its code point. The front is settled first and bounds the backward scan, so text of white space
 * alone gives an empty view.
 */
#include "packer/text.hpp"

#include <cstdint>

namespace kitpress {

namespace {

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
           c == 0x3000;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
    // Leading: decode forward.
    std::size_t begin = 0, bad = 0;
    while (begin < text.size()) {
        char32_t cp = 0;
        std::size_t n = velmar::utf8_sequence_at(text, begin, bad, &cp);
        if (n == 0 || !is_unicode_space(cp)) break;
        begin += n;
    }
    // Trailing: step back to each character's first byte.
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<std::uint8_t>(text[start]) & 0xc0) == 0x80) --start;
        char32_t cp = 0;
        std::size_t n = velmar::utf8_sequence_at(text, start, bad, &cp);
        // The length check keeps a stray continuation byte from being cut with the space before
        // it: in "a \x80", start lands on the space, 1 + 1 is not 3, and trimming stops.
        if (n == 0 || start + n != end || !is_unicode_space(cp)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace kitpress
