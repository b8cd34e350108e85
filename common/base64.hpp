#pragma once
// Strict standard base64 (RFC 4648 section 4): the only reader of base64 that must be base64. The
// bytes 0x80-0xFF count as digits in libsodium 1.0.18's decoder, so it is not used for that.

#include <optional>
#include <string>
#include <string_view>

namespace velmar {

enum class Base64Padding {
    required,  // "=" up to a multiple of four digits, as base64 is written
    optional,  // that padding, or none at all
};

// The bytes of a text of the digits A-Z a-z 0-9 + / and its padding; none when any other byte stands
// in it, when the padding is wrong or stands before a digit, when the digits end one short of a byte,
// or when the last digit holds bits past the bytes. Bytes of `ignore` are skipped wherever they are.
std::optional<std::string> decode_base64(std::string_view text, Base64Padding padding, std::string_view ignore = {});

}  // namespace velmar
