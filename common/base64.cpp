#include "common/base64.hpp"

#include <cstdint>

namespace velmar {

namespace {

int digit_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view text, Base64Padding padding, std::string_view ignore) {
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t acc = 0;
    unsigned bits = 0;  // of acc not yet written out
    std::size_t i = 0;
    for (; i < text.size(); ++i) {
        const int v = digit_value(text[i]);
        if (v < 0) {
            if (ignore.find(text[i]) != std::string_view::npos) continue;
            break;
        }
        acc = (acc << 6 | static_cast<std::uint32_t>(v)) & 0xFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // One digit past a whole group carries no byte; the bits left over must be zero.
    if (bits > 4 || (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    const std::size_t wanted = bits / 2;  // "=" after 2 or 3 digits of a group
    std::size_t seen = 0;
    for (; i < text.size(); ++i) {
        if (text[i] == '=') {
            if (++seen > wanted) return std::nullopt;
        } else if (ignore.find(text[i]) == std::string_view::npos) {
            return std::nullopt;  // another byte, or a digit after the padding
        }
    }
    if (seen != wanted && (padding == Base64Padding::required || seen != 0)) return std::nullopt;
    return out;
}

}  // namespace velmar
