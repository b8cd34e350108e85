#include "common/json_read.hpp"

#include "common/text.hpp"

#include <algorithm>
#include <exception>
#include <set>
#include <type_traits>
#include <vector>

namespace velmar {
namespace {

// The library's description, without its "[json.exception...] " prefix. It quotes the bytes it read
// last, which need not be UTF-8: those become U+FFFD, as the description goes into JSON (logs, replies).
std::string without_library_prefix(std::string what) {
    if (auto close = what.find("] "); what.rfind("[json.exception", 0) == 0 && close != std::string::npos)
        what.erase(0, close + 2);
    return utf8_lossy(what);
}

// Where the reader is, for naming the members whose key came twice: one frame per open array or
// object, with its own pointer token, the keys its object has had and the index of its array's next element.
class DuplicateNotes {
public:
    explicit DuplicateNotes(std::vector<std::string>* out) : out_(out) {}

    void value() {
        if (out_ && !frames_.empty() && !frames_.back().object) ++frames_.back().index;
    }
    void open(bool object) {
        if (!out_) return;
        std::string token;
        if (!frames_.empty()) {
            const Frame& parent = frames_.back();
            token = parent.object ? json_pointer_token(parent.key) : std::to_string(parent.index);
        }
        frames_.push_back(Frame{object, std::move(token), {}, {}, 0});
    }
    void close() {
        if (!out_ || frames_.empty()) return;
        frames_.pop_back();
        value();
    }
    void key(const std::string& k) {
        if (!out_ || frames_.empty()) return;
        Frame& f = frames_.back();
        f.key = k;
        if (f.keys.insert(k).second) return;
        std::string pointer;
        for (std::size_t i = 1; i < frames_.size(); ++i) pointer += "/" + frames_[i].token;
        out_->push_back(pointer + "/" + json_pointer_token(k));
    }

private:
    struct Frame {
        bool object;
        std::string token;
        std::set<std::string> keys;
        std::string key;
        std::size_t index;
    };
    std::vector<std::string>* out_;
    std::vector<Frame> frames_;
};

// The library's tree builder behind a depth cap, noting where and why a parse failed (and, when asked,
// the keys given twice).
template <class J>
class CappedDom {
public:
    CappedDom(J& root, std::size_t max_depth, std::vector<std::string>* duplicates)
        : dom_(root, false), max_depth_(max_depth), notes_(duplicates) {}

    bool null() { notes_.value(); return dom_.null(); }
    bool boolean(bool v) { notes_.value(); return dom_.boolean(v); }
    bool number_integer(typename J::number_integer_t v) { notes_.value(); return dom_.number_integer(v); }
    bool number_unsigned(typename J::number_unsigned_t v) { notes_.value(); return dom_.number_unsigned(v); }
    bool number_float(typename J::number_float_t v, const typename J::string_t& s) {
        notes_.value();
        return dom_.number_float(v, s);
    }
    bool string(typename J::string_t& v) { notes_.value(); return dom_.string(v); }
    bool binary(typename J::binary_t& v) { notes_.value(); return dom_.binary(v); }
    bool key(typename J::string_t& v) {
        notes_.key(v);
        return dom_.key(v);
    }
    bool start_object(std::size_t n) {
        notes_.open(true);
        return deeper() && dom_.start_object(n);
    }
    bool end_object() {
        --depth_;
        notes_.close();
        return dom_.end_object();
    }
    bool start_array(std::size_t n) {
        notes_.open(false);
        return deeper() && dom_.start_array(n);
    }
    bool end_array() {
        --depth_;
        notes_.close();
        return dom_.end_array();
    }

    template <class Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& ex) {
        failed_ = true;
        error_.offset = position;
        error_.message = without_library_prefix(ex.what());
        // The library calls this with the exception's own type: a syntax error is a parse_error.
        error_.names_place = std::is_base_of_v<nlohmann::detail::parse_error, Exception>;
        dom_.parse_error(position, token, ex);
        return false;
    }

    bool failed() const { return failed_ || too_deep_; }
    bool too_deep() const { return too_deep_; }
    const JsonReadError& error() const { return error_; }

private:
    bool deeper() {
        if (++depth_ <= max_depth_) return true;
        too_deep_ = true;
        return false;
    }

    nlohmann::detail::json_sax_dom_parser<J> dom_;
    std::size_t max_depth_;
    std::size_t depth_ = 0;
    bool failed_ = false;
    bool too_deep_ = false;
    JsonReadError error_;
    DuplicateNotes notes_;
};

template <class J>
JsonRead<J> read_capped(std::string_view text, std::size_t max_depth, bool note_duplicates = false) {
    JsonRead<J> out;
    J root;
    CappedDom<J> sax(root, max_depth, note_duplicates ? &out.duplicate_keys : nullptr);
    bool done = false;
    try {
        done = J::sax_parse(text.begin(), text.end(), &sax);
    } catch (const std::exception& e) {
        // Only memory exhaustion is expected here; it is a failure like any other.
        out.error.message = without_library_prefix(e.what());
        return out;
    }
    if (sax.too_deep()) {
        out.error.too_deep = true;
        out.error.offset = json_text_too_deep(text, max_depth).value_or(text.size());
        out.error.message = "nesting deeper than " + std::to_string(max_depth) + " levels";
        return out;
    }
    // The library's reader takes a NUL byte for the end of the input: a value followed by a NUL and
    // anything at all would pass. No JSON text holds a NUL byte (inside a string it must be escaped).
    const std::size_t nul = text.find('\0');
    if (nul != std::string_view::npos && ((done && !sax.failed()) || sax.error().offset > nul)) {
        auto [line, col] = text_line_column(text, nul);
        out.error.offset = nul;
        out.error.message = "parse error at line " + std::to_string(line) + ", column " + std::to_string(col) +
                            ": syntax error while parsing value - invalid character NUL (U+0000); expected end of input";
        out.error.names_place = true;
        return out;
    }
    if (!done || sax.failed()) {
        out.error = sax.error();
        if (out.error.message.empty()) out.error.message = "invalid JSON";
        // The library counts the end of the input as one more byte read.
        out.error.offset = std::min(out.error.offset, text.size());
        return out;
    }
    out.value = std::move(root);
    return out;
}

template <class J>
bool too_deep_value(const J& value, std::size_t max_depth) {
    std::vector<std::pair<const J*, std::size_t>> stack{{&value, 1}};
    while (!stack.empty()) {
        auto [v, depth] = stack.back();
        stack.pop_back();
        if (!v->is_structured()) continue;
        if (depth > max_depth) return true;
        for (const auto& child : *v)
            if (child.is_structured()) stack.emplace_back(&child, depth + 1);
    }
    return false;
}

}  // namespace

JsonRead<nlohmann::json> read_json(std::string_view text, std::size_t max_depth) {
    return read_capped<nlohmann::json>(text, max_depth);
}

JsonRead<nlohmann::json> read_json_noting_duplicates(std::string_view text, std::size_t max_depth) {
    return read_capped<nlohmann::json>(text, max_depth, true);
}

std::string json_pointer_token(std::string_view key) {
    std::string out;
    out.reserve(key.size());
    for (char c : key) {
        if (c == '~') out += "~0";
        else if (c == '/') out += "~1";
        else out += c;
    }
    return out;
}

JsonRead<nlohmann::ordered_json> read_ordered_json(std::string_view text, std::size_t max_depth) {
    return read_capped<nlohmann::ordered_json>(text, max_depth);
}

std::optional<std::size_t> json_text_too_deep(std::string_view text, std::size_t max_depth) {
    std::size_t depth = 0;
    bool in_string = false, escape = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (escape) escape = false;
            else if (c == '\\') escape = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') {
            if (++depth > max_depth) return i;
        } else if (c == ']' || c == '}') {
            if (depth) --depth;
        }
    }
    return std::nullopt;
}

bool json_too_deep(const nlohmann::json& value, std::size_t max_depth) { return too_deep_value(value, max_depth); }
bool json_too_deep(const nlohmann::ordered_json& value, std::size_t max_depth) {
    return too_deep_value(value, max_depth);
}

std::pair<std::size_t, std::size_t> text_line_column(std::string_view text, std::size_t offset) {
    const TextPosition p = position_after(text, offset);
    return {p.line, p.column + 1};
}

}  // namespace velmar
