#pragma once
// Byte-level text helpers: strict UTF-8 (no overlongs, surrogates or code points past U+10FFFF),
// Unicode and ASCII white space, ASCII case, hex digits, percent and JSON string forms, HTML escaping,
// line and column of an offset, and the e-mail shape redaction looks for.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmar {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is not one; then bad_len is the length
// of its longest valid prefix (at least 1), which one U+FFFD replaces. cp, when given, gets the code point.
std::size_t utf8_sequence_at(std::string_view s, std::size_t i, std::size_t& bad_len, char32_t* cp = nullptr);

bool is_valid_utf8(std::string_view bytes);

// Each maximal invalid sequence becomes U+FFFD; valid text is returned unchanged.
std::string utf8_lossy(std::string_view bytes);

// The length of the longest start of text of at most `limit` bytes that does not end inside a UTF-8
// sequence: where a text may be cut.
std::size_t utf8_prefix_length(std::string_view text, std::size_t limit);

// Appends the UTF-8 encoding of a code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// Unicode White_Space: U+0009-000D, U+0020, U+0085, U+00A0, U+1680, U+2000-200A, U+2028, U+2029, U+202F,
// U+205F and U+3000 (not the byte-order mark).
bool is_unicode_space(char32_t cp);

// Text without Unicode white space at either end. Bytes that are not UTF-8 are never white space: the
// trim stops at them as at any other character.
std::string_view trim_unicode_space(std::string_view text);

// The white space of C's isspace in the "C" locale: space, tab, line feed, vertical tab, form feed and
// carriage return.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// Text without any of the given bytes at either end: for the texts whose rules know only ASCII white
// space (or a narrower set of it), where trim_unicode_space would take more.
std::string_view trim_ascii(std::string_view text, std::string_view bytes = kAsciiSpace);

// Text without every "/" at its end.
std::string_view without_trailing_slashes(std::string_view text);

// A-Z lowered to a-z; every other byte, UTF-8 included, stays as it is, whatever the locale.
std::string ascii_lower(std::string_view text);
// Equal once both are ASCII-lowered.
bool ascii_iequals(std::string_view a, std::string_view b);

// 0-15 for a hex digit of either case, otherwise -1.
int hex_digit_value(char c);

// Whether `text` is not empty and only ASCII digits (0-9), or only lowercase hex digits (0-9, a-f): the
// shapes of the pids and random parts in this program's own temporary names.
bool all_ascii_digits(std::string_view text);
bool all_lower_hex(std::string_view text);

// Two lowercase hex digits per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);

// Why a text is not hex: an odd number of digits (found before any digit is read), or the first
// character that is no hex digit. Each caller words it in its own texts.
struct HexFault {
    bool odd_length = false;
    std::size_t position = 0;  // of the character that is no hex digit
};

// Decodes hex digits of either case, two per byte, into out, which holds text.size() / 2 bytes. None
// when the whole text decoded.
std::optional<HexFault> decode_hex(std::string_view text, std::span<std::uint8_t> out);

struct HexBytes {
    std::vector<std::uint8_t> bytes;
    std::optional<HexFault> fault;  // bytes is empty when set
};
HexBytes decode_hex(std::string_view text);

// The character a one-letter JSON escape stands for ("\n" -> '\n'), or -1 when e is not one ('u' is not).
int json_simple_escape(char e);

// Appends s as a JSON string: quoted, with '"', '\\' and control characters escaped, the rest as is.
void append_json_string(std::string& out, std::string_view s);

// Keeps ASCII letters, digits and "-._~"; every other byte becomes %XX (upper-case hex).
std::string percent_encode(std::string_view text);

// Each "%" and two hex digits (either case) becomes its byte; a "%" without two after it stays as
// written. With PercentPlus::space, a "+" becomes a space (a query value in form encoding).
enum class PercentPlus { as_is, space };
std::string percent_decode(std::string_view text, PercentPlus plus = PercentPlus::as_is);

// Which quotes html_escape turns into entities.
enum class HtmlQuotes {
    both,         // text anywhere in a page
    double_only,  // a double-quoted attribute value: a ' needs no entity there and stays readable
};

// Replaces & < > and the chosen quotes with their entities (&amp; &lt; &gt; &quot; &#39;).
std::string html_escape(std::string_view text, HtmlQuotes quotes = HtmlQuotes::both);

// Where a reader stands after the first `count` bytes of a text: its line (line feeds among them, plus 1)
// and its column (bytes after the last of those line feeds, 0 right after one).
struct TextPosition {
    std::size_t line = 1;
    std::size_t column = 0;
};
// The same counted on from a place already known (the position after its first `from` bytes), so that the
// bytes before it need not be read again; `count` at or past `from`.
TextPosition position_after(std::string_view text, std::size_t count, TextPosition known = {}, std::size_t from = 0);

// An '@' with something before it, at least two characters after it and a '.' after it: the shape of
// an e-mail address, which the log's redaction hides.
bool looks_like_email(std::string_view text);

}  // namespace velmar
