#include "packer/text.hpp"

#include <cstdint>

namespace kitpress {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid; on an invalid sequence, bad_len
// is the length of its maximal valid prefix (at least 1), which is what one U+FFFD replaces.
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& bad_len, char32_t* cp = nullptr) {
    const auto b0 = static_cast<std::uint8_t>(s[i]);
    bad_len = 1;
    if (b0 < 0x80) {
        if (cp) *cp = b0;
        return 1;
    }
    std::size_t need;
    std::uint8_t lo = 0x80, hi = 0xbf;
    char32_t value;
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        need = 1; value = b0 & 0x1f;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        need = 2; value = b0 & 0x0f;
        if (b0 == 0xe0) lo = 0xa0;
        if (b0 == 0xed) hi = 0x9f;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        need = 3; value = b0 & 0x07;
        if (b0 == 0xf0) lo = 0x90;
        if (b0 == 0xf4) hi = 0x8f;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return 0;
        const auto b = static_cast<std::uint8_t>(s[i + k]);
        if (b < lo || b > hi) return 0;
        lo = 0x80;
        hi = 0xbf;
        value = (value << 6) | (b & 0x3f);
        bad_len = k + 1;
    }
    if (cp) *cp = value;
    return need + 1;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
           c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    std::size_t bad = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t n = sequence_at(bytes, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t bad = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t n = sequence_at(bytes, i, bad);
        if (n == 0) {
            out += "\xef\xbf\xbd";
            i += bad;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string_view trim_unicode_space(std::string_view text) {
    // Leading: decode forward.
    std::size_t begin = 0, bad = 0;
    while (begin < text.size()) {
        char32_t cp = 0;
        std::size_t n = sequence_at(text, begin, bad, &cp);
        if (n == 0 || !is_unicode_space(cp)) break;
        begin += n;
    }
    // Trailing: step back to each character's first byte.
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<std::uint8_t>(text[start]) & 0xc0) == 0x80) --start;
        char32_t cp = 0;
        std::size_t n = sequence_at(text, start, bad, &cp);
        if (n == 0 || start + n != end || !is_unicode_space(cp)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace kitpress
