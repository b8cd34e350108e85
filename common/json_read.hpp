#pragma once
// Reading JSON that comes from outside the program (website, update server, page, files, test
// drivers): one nesting cap for all of it, and failures as values, never exceptions. Values that
// nest deeper than the cap are refused before anything walks them recursively.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmar {

// Arrays and objects nested inside one another; the outermost counts as level 1.
inline constexpr std::size_t kJsonMaxDepth = 512;

struct JsonReadError {
    // The reader's description, without the library's "[json.exception...] " prefix.
    std::string message;
    // Bytes read when the reader stopped; for too_deep, the offset of the bracket past the cap.
    std::size_t offset = 0;
    bool too_deep = false;
    // The message names its line and column already (a syntax error does; a number too large does not).
    bool names_place = false;
};

template <class J>
struct JsonRead {
    std::optional<J> value;
    JsonReadError error;  // meaningful only without a value
    // Filled by read_json_noting_duplicates only: the JSON pointer of each member whose key came again in
    // its object ("/args/limit"), once for every repetition, in the order read.
    std::vector<std::string> duplicate_keys;
    bool ok() const { return value.has_value(); }
};

// One JSON value, only white space after it.
JsonRead<nlohmann::json> read_json(std::string_view text, std::size_t max_depth = kJsonMaxDepth);
// The same, noting the keys given twice in one object, of which the value keeps the last in silence:
// for the readers whose records refuse them.
JsonRead<nlohmann::json> read_json_noting_duplicates(std::string_view text, std::size_t max_depth = kJsonMaxDepth);
// A key as one reference token of a JSON pointer ("~" and "/" escaped).
std::string json_pointer_token(std::string_view key);
// The same, keeping the object keys in the order they came.
JsonRead<nlohmann::ordered_json> read_ordered_json(std::string_view text, std::size_t max_depth = kJsonMaxDepth);

// The offset of the first bracket that nests deeper than max_depth, looking at brackets outside
// strings only (for readers that parse with callbacks of their own).
std::optional<std::size_t> json_text_too_deep(std::string_view text, std::size_t max_depth = kJsonMaxDepth);

// Whether a value holds arrays or objects nested deeper than max_depth (walked without recursion).
bool json_too_deep(const nlohmann::json& value, std::size_t max_depth = kJsonMaxDepth);
bool json_too_deep(const nlohmann::ordered_json& value, std::size_t max_depth = kJsonMaxDepth);

// 1-based line and column of a byte offset.
std::pair<std::size_t, std::size_t> text_line_column(std::string_view text, std::size_t offset);

}  // namespace velmar
