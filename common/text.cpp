/*
 * Decodes, checks, trims, escapes and compares text byte by byte, without locale settings and
 * without state kept between calls. The UTF-8 functions that check, repair or trim text rest on
 * utf8_sequence_at(), and the hex and percent decoders on hex_digit_value(). Functions that return
 * a string_view point into the caller's text, which must outlive the result. position_after()
 * turns a byte offset into a line and column and can go on from an earlier result.
 */
#include "common/text.hpp"

#include <cstdint>

namespace velmar {

// Returns the length of the sequence at i, or 0 when it is malformed; i must lie inside s. On 0,
// bad_len tells how many bytes to pass over as one fault, and cp is left untouched.
std::size_t utf8_sequence_at(std::string_view s, std::size_t i, std::size_t& bad_len, char32_t* cp) {
    const auto b0 = static_cast<std::uint8_t>(s[i]);
    bad_len = 1;
    if (b0 < 0x80) {
        if (cp) *cp = b0;
        return 1;
    }
    std::size_t need;
    // These bounds hold for the second byte alone, where overlong forms, surrogates and values
    // past the last code point show themselves; the loop then widens them to the full continuation
    // range.
    std::uint8_t lo = 0x80, hi = 0xbf;
    char32_t value;
    // Starts at 0xc2 because 0xc0 and 0xc1 could only begin overlong forms of ASCII.
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        need = 1; value = b0 & 0x1f;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        need = 2; value = b0 & 0x0f;
        if (b0 == 0xe0) lo = 0xa0;  // overlong
        if (b0 == 0xed) hi = 0x9f;  // surrogate
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        need = 3; value = b0 & 0x07;
        if (b0 == 0xf0) lo = 0x90;  // overlong
        if (b0 == 0xf4) hi = 0x8f;  // past U+10FFFF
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
        // For E2 82 41 the 82 fits and the 41 does not, so 0 is returned with bad_len 2, and the
        // 41 is read again as a character of its own.
        bad_len = k + 1;
    }
    if (cp) *cp = value;
    return need + 1;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t bad = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t n = utf8_sequence_at(bytes, i, bad);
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
        std::size_t n = utf8_sequence_at(bytes, i, bad);
        if (n == 0) {
            out += "\xef\xbf\xbd";
            // bad is at least 1, so the loop moves on. Each broken sequence becomes one U+FFFD,
            // however many bytes it had.
            i += bad;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

// Does not check c, so the caller must keep out surrogates and values above 0x10FFFF, as
// StrictJsonCursor::string does. U+20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
}

// Zero-width characters such as U+200B and U+FEFF are not in the set, so trimming keeps them.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
           c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view text) {
    // Leading: decode forward.
    std::size_t begin = 0, bad = 0;
    while (begin < text.size()) {
        char32_t cp = 0;
        std::size_t n = utf8_sequence_at(text, begin, bad, &cp);
        if (n == 0 || !is_unicode_space(cp)) break;
        begin += n;
    }
    // Trailing: step back to each character's first byte; a sequence that does not end exactly here
    // is no character.
    std::size_t end = text.size();
    // Stops at begin, so a text of nothing but spaces yields an empty view.
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<std::uint8_t>(text[start]) & 0xc0) == 0x80) --start;
        char32_t cp = 0;
        std::size_t n = utf8_sequence_at(text, start, bad, &cp);
        // With a space followed by a stray 0x80, the walk back lands on the space, but its length
        // of 1 does not reach end, so both bytes are kept.
        if (n == 0 || start + n != end || !is_unicode_space(cp)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

// bytes is a set of single bytes to cut from both ends, not a prefix or suffix.
std::string_view trim_ascii(std::string_view text, std::string_view bytes) {
    const auto begin = text.find_first_not_of(bytes);
    if (begin == std::string_view::npos) return {};
    // A byte outside the set is known to exist, so the second search succeeds. For "  ab " it
    // finds 3, begin is 2, and the length is 2.
    return text.substr(begin, text.find_last_not_of(bytes) - begin + 1);
}

// A text of slashes alone, such as "/", becomes empty.
std::string_view without_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

// Bytes from 0x80 up are not changed, so valid UTF-8 stays valid.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

namespace {
bool all_of(std::string_view s, bool (*pred)(char)) {
    // An empty text counts as no match, so all_ascii_digits("") and all_lower_hex("") are false.
    if (s.empty()) return false;
    for (char c : s)
        if (!pred(c)) return false;
    return true;
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }
}  // namespace

std::size_t utf8_prefix_length(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text.size();
    // text[cut] is the first byte left out, and while it is a continuation byte the cut would
    // split a character. For 61 E2 82 AC and limit 3 the cut moves back to 1.
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return cut;
}

bool all_ascii_digits(std::string_view text) { return all_of(text, is_digit); }
bool all_lower_hex(std::string_view text) { return all_of(text, is_lower_hex); }

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0f]);
    }
    return out;
}

// out needs room for half of text.size() bytes. A wrong digit is found on the way, so bytes before
// it may have been written by then.
std::optional<HexFault> decode_hex(std::string_view text, std::span<std::uint8_t> out) {
    if (text.size() % 2 != 0) return HexFault{true, 0};
    for (std::size_t i = 0; i < text.size(); ++i) {
        const int v = hex_digit_value(text[i]);
        if (v < 0) return HexFault{false, i};
        // The first digit of a pair overwrites the byte and the second is merged in: "4f" gives
        // 0x40, then 0x4f.
        if (i % 2 == 0) out[i / 2] = static_cast<std::uint8_t>(v << 4);
        else out[i / 2] |= static_cast<std::uint8_t>(v);
    }
    return std::nullopt;
}

HexBytes decode_hex(std::string_view text) {
    HexBytes r;
    r.bytes.resize(text.size() / 2);
    r.fault = decode_hex(text, r.bytes);
    // A fault empties the result, so the caller does not see half-decoded bytes.
    if (r.fault) r.bytes.clear();
    return r;
}

// "u" gives -1 like an unknown letter; the caller has to handle it before refusing the escape.
int json_simple_escape(char e) {
    switch (e) {
        case '"': return '"';
        case '\\': return '\\';
        case '/': return '/';
        case 'b': return '\b';
        case 'f': return '\f';
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
        default: return -1;
    }
}

// Does not check the encoding: bytes from 0x80 up go through as they are, so the caller checks for
// UTF-8 first if it needs valid JSON.
void append_json_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xf]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        // The unreserved characters of a URI stay; all others, "/" included, are encoded byte by
        // byte, so "a b" becomes "a%20b" and a two-byte character gives two escapes.
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xf]);
        }
    }
    return out;
}

std::string percent_decode(std::string_view text, PercentPlus plus) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+' && plus == PercentPlus::space) {
            out.push_back(' ');
            continue;
        }
        // A "%" without two hex digits behind it is kept as plain text. Decoded bytes are not
        // looked at again, so "%2541" becomes "%41"; the result need not be valid UTF-8.
        if (c == '%' && i + 2 < text.size()) {
            const int hi = hex_digit_value(text[i + 1]), lo = hex_digit_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(c);
    }
    return out;
}

// Entities already in the text are escaped once more: "&lt;" becomes "&amp;lt;".
std::string html_escape(std::string_view text, HtmlQuotes quotes) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'':
                if (quotes == HtmlQuotes::both) out += "&#39;";
                else out.push_back(c);
                break;
            default: out.push_back(c);
        }
    }
    return out;
}

// known must be the position after the first from bytes, and count must not be below from. For
// "ab\ncd" and count 4 the line feed at 2 sets line_start to 3, giving column 1.
TextPosition position_after(std::string_view text, std::size_t count, TextPosition known, std::size_t from) {
    std::size_t line_start = from - known.column;
    const std::size_t end = count < text.size() ? count : text.size();
    for (std::size_t i = from; i < end; ++i) {
        if (text[i] == '\n') {
            ++known.line;
            line_start = i + 1;
        }
    }
    return {known.line, end - line_start};
}

bool looks_like_email(std::string_view text) {
    const auto at = text.find('@');
    // A rough test of shape: something before the first "@", at least two bytes after it, and a
    // dot anywhere among them.
    if (at == std::string_view::npos || at == 0 || at + 2 >= text.size()) return false;
    return text.find('.', at + 1) != std::string_view::npos;
}

}  // namespace velmar
