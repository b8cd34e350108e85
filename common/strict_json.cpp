/*
 * Moves one offset, pos_, through a JSON text and turns a breach of the grammar into an error with
 * its line and column. string(), number() and literal() read single tokens, and skip_value() joins
 * them with the header's elements() and members() to check whole values. skip_known_value() and
 * count_known_elements() leave the error handling out and so depend on a text that has passed such
 * a check. done_before() keeps a running line count, from which fail_at() goes on once earlier
 * pages have been given back.
 */
#include "common/strict_json.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

namespace velmar {

namespace {

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

}  // namespace

void StrictJsonCursor::skip_ws() {
    while (!at_end()) {
        const char c = text_[pos_];
        // A form feed or a no-break space ends the loop and is left for the next reader to refuse.
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
        ++pos_;
    }
}

// One byte decides, so "tru" counts as a boolean here, and it is literal() that refuses it.
JsonKind StrictJsonCursor::kind() const {
    if (at_end()) return JsonKind::none;
    switch (peek()) {
        case '{': return JsonKind::object;
        case '[': return JsonKind::array;
        case '"': return JsonKind::string;
        case 't':
        case 'f': return JsonKind::boolean;
        case 'n': return JsonKind::null;
        default: return peek() == '-' || is_digit(peek()) ? JsonKind::number : JsonKind::other;
    }
}

Error StrictJsonCursor::fail_at(std::size_t offset, std::string_view what) const {
    // Counted on from what was counted already, when the fault lies after it (the text before may be gone).
    const bool after_known = offset >= known_offset_;
    // An offset before the known one has to be counted from the start of the text again.
    const TextPosition from = after_known ? known_ : TextPosition{};
    const std::size_t from_offset = after_known ? known_offset_ : 0;
    TextPosition p;
    if (rules_.column == JsonFaultColumn::after_byte) {
        // For a stray line feed after one byte on a line, this gives column 0 of the next line,
        // while the other branch gives column 2 of the same line. Columns count bytes, not
        // characters.
        p = position_after(text_, std::min(offset + 1, text_.size()), from, from_offset);
    } else {
        p = position_after(text_, offset, from, from_offset);
        // position_after() gives the number of bytes before the fault, so one is added to point at
        // the faulty byte. At the end of the text there is no such byte to add.
        if (offset < text_.size()) ++p.column;
    }
    return Error(fmt::format("{} at line {} column {}", what, p.line, p.column));
}

// With a null out the string is checked and passed over. After a failure out may hold the part
// read so far.
Status StrictJsonCursor::string(std::string* out) {
    // Reads exactly four digits and leaves pos_ on the first wrong one, which is where the fault
    // is then reported.
    const auto hex4 = [&]() -> Result<std::uint32_t> {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            if (at_end()) return fail(rules_.eof_in_string);
            const int h = hex_digit_value(text_[pos_]);
            if (h < 0) return fail(rules_.invalid_escape);
            v = (v << 4) | static_cast<std::uint32_t>(h);
            ++pos_;
        }
        return v;
    };
    ++pos_;  // opening quote
    if (out) out->clear();
    for (;;) {
        // Plain bytes up to the next quote, backslash, control or non-ASCII byte, taken at once.
        std::size_t run = pos_;
        while (run < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[run]);
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
            ++run;
        }
        if (out) out->append(text_.substr(pos_, run - pos_));
        pos_ = run;
        if (at_end()) return fail(rules_.eof_in_string);
        const unsigned char c = peek();
        if (c == '"') {
            ++pos_;
            return {};
        }
        if (c < 0x20) return fail(rules_.control_in_string);
        if (c == '\\') {
            ++pos_;
            if (at_end()) return fail(rules_.eof_in_string);
            const char e = text_[pos_++];
            if (int simple = json_simple_escape(e); simple >= 0) {
                if (out) out->push_back(static_cast<char>(simple));
                continue;
            }
            if (e != 'u') {
                // Steps back onto the byte after the backslash, so that the fault points at it and
                // not past it.
                --pos_;
                return fail(rules_.invalid_escape);
            }
            std::uint32_t cp = VELMAR_TRY(hex4());
            if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(rules_.lone_trailing_surrogate);
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                // Near the end of the text substr() returns fewer than two bytes, so a cut-off
                // pair is refused here as well.
                if (text_.substr(pos_, 2) != "\\u") return fail(rules_.unpaired_leading_surrogate);
                pos_ += 2;
                const std::uint32_t lo = VELMAR_TRY(hex4());
                if (lo < 0xDC00 || lo > 0xDFFF) return fail(rules_.lone_leading_surrogate);
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            }
            if (out) append_utf8(*out, cp);
            continue;
        }
        std::size_t bad = 0;
        const std::size_t n = utf8_sequence_at(text_, pos_, bad);
        // pos_ has not moved, so the fault is placed at the first byte of the bad sequence.
        if (n == 0) return fail(rules_.invalid_utf8);
        if (out) out->append(text_.substr(pos_, n));
        pos_ += n;
    }
}

// The value itself is not computed; a caller that needs it takes the text between the old and the
// new pos(). "1e3" gives false although it is a whole number, and "-0" gives true.
Result<bool> StrictJsonCursor::number() {
    const auto digits = [&]() -> Status {
        if (at_end()) return fail(rules_.eof_in_number);
        if (!is_digit(peek())) return fail(rules_.invalid_number);
        while (!at_end() && is_digit(peek())) ++pos_;
        return {};
    };
    bool integral = true;
    if (peek_is('-')) ++pos_;
    if (at_end()) return fail(rules_.eof_in_number);
    if (peek() == '0') {
        ++pos_;
        if (rules_.leading_zero_refused && !at_end() && is_digit(peek())) return fail(rules_.invalid_number);
    } else {
        // digits() demands at least one digit, so "-", "1." and "1e" are refused.
        VELMAR_CHECK(digits());
    }
    if (peek_is('.')) {
        integral = false;
        ++pos_;
        VELMAR_CHECK(digits());
    }
    if (peek_is('e') || peek_is('E')) {
        integral = false;
        ++pos_;
        if (peek_is('+') || peek_is('-')) ++pos_;
        VELMAR_CHECK(digits());
    }
    return integral;
}

Status StrictJsonCursor::literal(std::string_view word) {
    // For "trux" the first way reports the fault at the "t", the second at the "x".
    if (rules_.literal_fault_at_start) {
        if (text_.substr(pos_, word.size()) != word) return fail(rules_.bad_literal);
        pos_ += word.size();
        return {};
    }
    for (char c : word) {
        if (at_end()) return fail(rules_.eof_value);
        if (text_[pos_] != c) return fail(rules_.bad_literal);
        ++pos_;
    }
    return {};
}

Status StrictJsonCursor::skip_value() {
    if (at_end()) return fail(rules_.eof_value);
    switch (peek()) {
        // The recursion is bounded by max_depth, because members() and elements() call enter()
        // before they go deeper. Keys are ignored here, so a key given twice passes.
        case '{': return members(rules_.object, [&](std::string&, std::size_t) { return skip_value(); });
        case '[': return elements(rules_.list, [&] { return skip_value(); });
        case '"': return string(nullptr);
        case 't': return literal("true");
        case 'f': return literal("false");
        case 'n': return literal("null");
        default:
            if (peek() == '-' || is_digit(peek())) {
                auto n = number();
                if (!n.ok()) return std::move(n).error();
                return {};
            }
            return fail(rules_.expected_value);
    }
}

// Starts at the current position and ends at the end of the text, so a reader that walks the text
// afterwards has to seek() back.
Status StrictJsonCursor::check_document() {
    skip_ws();
    VELMAR_CHECK(skip_value());
    skip_ws();
    if (!at_end()) return fail(rules_.trailing_characters);
    return {};
}

// Counts brackets instead of recursing: in [1,[2]] depth goes 1, 2, 1, 0 and the loop ends, while
// a scalar ends it after one round. peek() is called without at_end(), so the text must have been
// checked before.
void StrictJsonCursor::skip_known_value() {
    std::size_t depth = 0;
    do {
        skip_ws();
        switch (peek()) {
            case '{':
            case '[':
                ++depth;
                ++pos_;
                break;
            case '}':
            case ']':
                --depth;
                ++pos_;
                break;
            case ',':
            case ':':
                ++pos_;
                break;
            case '"':
                (void)string(nullptr);
                break;
            case 't': pos_ += 4; break;
            case 'f': pos_ += 5; break;
            case 'n': pos_ += 4; break;
            default:
                (void)number();
                break;
        }
        skip_ws();
    } while (depth > 0);
}

std::size_t StrictJsonCursor::count_known_elements() {
    // Counting walks the whole array once, and the cursor is put back so the caller can then read
    // the elements.
    const std::size_t start = pos_;
    ++pos_;
    skip_ws();
    std::size_t n = 0;
    if (peek() != ']') {
        for (;;) {
            skip_known_value();
            ++n;
            if (peek() == ',') {
                ++pos_;
                continue;
            }
            break;
        }
    }
    pos_ = start;
    return n;
}

void StrictJsonCursor::done_before(std::size_t offset) {
    if (!release_ || offset <= known_offset_) return;
    // The lines must be counted before the pages go, since the bytes may not be readable as text
    // afterwards.
    known_ = position_after(text_, offset, known_, known_offset_);
    known_offset_ = offset;
    // Never the page that holds the text's first byte, nor one past its last.
    static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto base = reinterpret_cast<std::uintptr_t>(text_.data());
    // Rounds up to a page start. The 1 keeps the first page out even when the text starts on a
    // page boundary: with 4096-byte pages and base 8192, lo is 12288.
    const std::uintptr_t lo = (base + std::max<std::size_t>(released_, 1) + page - 1) / page * page;
    const std::uintptr_t hi = (base + offset) / page * page;
    // released_ stays as it is here, so the range grows over later calls until it reaches a MiB
    // and is worth a system call.
    if (hi <= lo || hi - lo < (1u << 20)) return;
    (void)::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED);
    released_ = hi - base;
}

}  // namespace velmar
