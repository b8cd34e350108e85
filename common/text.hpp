#pragma once
// Byte-level text helpers: strict UTF-8 (no overlongs, surrogates or code points past U+10FFFF),
// hex digits, and JSON string quoting.

#include <cstddef>
#include <string>
#include <string_view>

namespace velmar {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is not one; then bad_len is the length
// of its longest valid prefix (at least 1), which one U+FFFD replaces. cp, when given, gets the code point.
std::size_t utf8_sequence_at(std::string_view s, std::size_t i, std::size_t& bad_len, char32_t* cp = nullptr);

bool is_valid_utf8(std::string_view bytes);

// Each maximal invalid sequence becomes U+FFFD; valid text is returned unchanged.
std::string utf8_lossy(std::string_view bytes);

// Appends the UTF-8 encoding of a code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// 0-15 for a hex digit of either case, otherwise -1.
int hex_digit_value(char c);

// The character a one-letter JSON escape stands for ("\n" -> '\n'), or -1 when e is not one ('u' is not).
int json_simple_escape(char e);

// Appends s as a JSON string: quoted, with '"', '\\' and control characters escaped, the rest as is.
void append_json_string(std::string& out, std::string_view s);

}  // namespace velmar
