#pragma once
// For the reference readings of the fuzz targets: a JSON text's value together with how often each key
// came directly inside its outermost object, and inside the object under each of that object's members,
// counted while the text is read (the value keeps only the last of a key given twice). Read with the
// library's own event parser, not with the program's reader under test.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmar::fuzz {

struct CountedJson {
    nlohmann::json value;
    std::map<std::string, int> top;                              // keys of the outermost object
    std::map<std::string, std::map<std::string, int>> members;  // keys of the object under each of its members
};

namespace detail {

class KeyCounter : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit KeyCounter(CountedJson& out) : out_(out) {}
    bool too_deep() const { return too_deep_; }

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override {
        // A member's object starts over: the value keeps the last one given.
        if (depth_ == 1 && in_object_[0]) out_.members[top_key_].clear();
        return open(true);
    }
    bool key(string_t& k) override {
        if (depth_ == 1) {
            ++out_.top[k];
            top_key_ = k;
        } else if (depth_ == 2 && in_object_[0] && in_object_[1]) {
            ++out_.members[top_key_][k];
        }
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool open(bool object) {
        if (depth_ < 2) in_object_[depth_] = object;
        // The program reads no value nested deeper than 512 levels.
        if (++depth_ > 512) {
            too_deep_ = true;
            return false;
        }
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }

    CountedJson& out_;
    std::size_t depth_ = 0;
    bool in_object_[2] = {false, false};
    std::string top_key_;
    bool too_deep_ = false;
};

}  // namespace detail

// None when the text is not one JSON value (a NUL byte anywhere, or nesting past 512 levels, included).
inline std::optional<CountedJson> read_counting_keys(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    CountedJson out;
    detail::KeyCounter counter(out);
    if (!nlohmann::json::sax_parse(text, &counter) || counter.too_deep()) return std::nullopt;
    out.value = nlohmann::json::parse(text, nullptr, false);
    if (out.value.is_discarded()) return std::nullopt;
    return out;
}

}  // namespace velmar::fuzz
