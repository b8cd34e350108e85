#pragma once
// The strict JSON reader of the files whose form is fixed to the byte (the release manifest, the hash
// cache): a cursor over the text that reads strings, numbers and literals, walks and checks arrays and
// objects under a nesting cap, and words each fault with its line and column. It builds no tree: each
// reader of records walks the text itself, so it can refuse a key given twice, which a general-purpose
// parser would quietly keep the last of. The depth, the fault texts and the few rules on which the
// formats differ are each reader's own, handed in as data.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/text.hpp"

namespace velmar {

// Where a fault's column points.
enum class JsonFaultColumn {
    at_byte,    // at the faulty byte itself (1-based); at the end of the text, just after the last byte
    after_byte  // just after reading the faulty byte: a faulty line feed is column 0 of the next line
};

// The faults of an array walked element by element.
struct JsonListTexts {
    std::string_view eof_after_element;  // the text ends after an element
    std::string_view comma_or_close;     // neither "," nor "]" after an element
    std::string_view trailing_comma;     // "]" right after ","; empty: the element's reader meets the "]"
};

// The faults of an object walked member by member.
struct JsonObjectTexts {
    std::string_view eof_in_member;       // the text ends where a key or its ":" belongs
    std::string_view key_not_string;      // a key that is no string
    std::string_view expected_colon;      // no ":" after a key
    std::string_view eof_after_member;    // the text ends after a member's value
    std::string_view comma_or_close;      // neither "," nor "}" after a member's value
    std::string_view trailing_comma;      // "}" right after ","; empty: it is a key that is no string
};

struct StrictJsonRules {
    // Arrays and objects inside one another, the outermost counting as 1; one more is refused at its bracket.
    std::size_t max_depth = 0;
    JsonFaultColumn column = JsonFaultColumn::at_byte;

    std::string_view too_deep;
    std::string_view trailing_characters;  // anything but white space after the value
    std::string_view eof_value;            // the text ends where a value belongs
    std::string_view expected_value;       // no value starts here

    // true, false and null. With literal_fault_at_start, one cut short or misspelt is refused at its first
    // byte with bad_literal; else at the wrong byte with bad_literal, or at the end with eof_value.
    std::string_view bad_literal;
    bool literal_fault_at_start = false;

    // Numbers. Without leading_zero_refused, a number that starts with "0" ends there ("05" is 0, then 5).
    std::string_view invalid_number;
    std::string_view eof_in_number;
    bool leading_zero_refused = true;

    // Strings.
    std::string_view eof_in_string;
    std::string_view control_in_string;
    std::string_view invalid_escape;
    std::string_view lone_trailing_surrogate;    // a \u escape of a low surrogate first
    std::string_view lone_leading_surrogate;     // a high surrogate followed by a \u escape of no low one
    std::string_view unpaired_leading_surrogate;  // a high surrogate followed by no \u escape at all
    std::string_view invalid_utf8;

    // The containers of a value read or skipped as a whole.
    JsonListTexts list;
    JsonObjectTexts object;
};

// What the value at the cursor is, by its first byte.
enum class JsonKind { none, null, boolean, number, string, array, object, other };

class StrictJsonCursor {
public:
    StrictJsonCursor(std::string_view text, const StrictJsonRules& rules) : text_(text), rules_(rules) {}

    std::string_view text() const { return text_; }
    std::size_t pos() const { return pos_; }
    void seek(std::size_t p) { pos_ = p; }
    bool at_end() const { return pos_ >= text_.size(); }
    unsigned char peek() const { return static_cast<unsigned char>(text_[pos_]); }
    bool peek_is(char c) const { return !at_end() && text_[pos_] == c; }
    void advance() { ++pos_; }
    void skip_ws();
    JsonKind kind() const;

    // A fault with its place: "{what} at line {} column {}".
    Error fail(std::string_view what) const { return fail_at(pos_, what); }
    Error fail_at(std::size_t offset, std::string_view what) const;

    // One more array or object inside the current ones; false past the cap (the caller reports too_deep).
    bool enter() { return ++depth_ <= rules_.max_depth; }
    void leave() { --depth_; }

    // A string from its opening quote; its text unescaped into out (replaced) when out is given.
    Status string(std::string* out);
    // A number token from its first byte; whether it has neither fraction nor exponent.
    Result<bool> number();
    Status literal(std::string_view word);

    // One value of any kind, checked with the rules' texts and moved past.
    Status skip_value();
    // The whole text is one value with only white space around it.
    Status check_document();

    // The array or object at its opening bracket, walked with the given texts: element() and
    // member(key, key_offset) are called at each value (white space skipped) and read it; the cursor
    // ends just past the closing bracket. close_offset, when given, gets the closing brace's offset.
    template <class F>
    Status elements(const JsonListTexts& texts, F&& element);
    template <class F>
    Status members(const JsonObjectTexts& texts, F&& member, std::size_t* close_offset = nullptr);

    // For a text already checked: moves past one value and the white space after it, and counts the
    // values of the array here without moving.
    void skip_known_value();
    std::size_t count_known_elements();

    // For a text the reader owns: the bytes before offset are never read again, so their pages may go
    // back to the system (a MiB at a time); faults after it are placed from what was counted up to it.
    void allow_release() { release_ = true; }
    void done_before(std::size_t offset);

private:
    std::string_view text_;
    const StrictJsonRules& rules_;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
    bool release_ = false;
    std::size_t known_offset_ = 0;  // the position after the first known_offset_ bytes is known_
    TextPosition known_;
    std::size_t released_ = 0;  // bytes from the text's start given back, as far as whole pages go
};

template <class F>
Status StrictJsonCursor::elements(const JsonListTexts& texts, F&& element) {
    if (!enter()) return fail(rules_.too_deep);
    advance();
    skip_ws();
    if (peek_is(']')) {
        advance();
        leave();
        return {};
    }
    for (;;) {
        VELMAR_CHECK(element());
        skip_ws();
        if (at_end()) return fail(texts.eof_after_element);
        if (peek() == ',') {
            advance();
            skip_ws();
            if (!texts.trailing_comma.empty() && peek_is(']')) return fail(texts.trailing_comma);
            continue;
        }
        if (peek() == ']') {
            advance();
            leave();
            return {};
        }
        return fail(texts.comma_or_close);
    }
}

template <class F>
Status StrictJsonCursor::members(const JsonObjectTexts& texts, F&& member, std::size_t* close_offset) {
    if (!enter()) return fail(rules_.too_deep);
    advance();
    skip_ws();
    std::string key;
    if (!peek_is('}')) {
        for (;;) {
            if (at_end()) return fail(texts.eof_in_member);
            if (peek() != '"') {
                const bool trailing = !texts.trailing_comma.empty() && peek() == '}';
                return fail(trailing ? texts.trailing_comma : texts.key_not_string);
            }
            const std::size_t key_offset = pos_;
            VELMAR_CHECK(string(&key));
            skip_ws();
            if (at_end()) return fail(texts.eof_in_member);
            if (peek() != ':') return fail(texts.expected_colon);
            advance();
            skip_ws();
            VELMAR_CHECK(member(key, key_offset));
            skip_ws();
            if (at_end()) return fail(texts.eof_after_member);
            if (peek() == ',') {
                advance();
                skip_ws();
                continue;
            }
            if (peek() == '}') break;
            return fail(texts.comma_or_close);
        }
    }
    if (close_offset) *close_offset = pos_;
    advance();
    leave();
    return {};
}

}  // namespace velmar
