#pragma once
// Decode failure messages in the JSON reader's standard forms, shared by every decoder of JSON records
// (settings, command arguments, website and update replies, the strict readers of the manifest and
// the hash cache): "invalid type: {found}, expected {expected}" and friends.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmar::jsonmsg {

// What was found: "null", "boolean `true`", "integer `5`", "floating point `8080.5`",
// "string \"abc\"", "sequence", "map".
std::string describe(const nlohmann::json& value);

// A double in its shortest round-trip digits, positional (never an exponent), with ".0" when whole.
std::string format_float(double value);

// The kind of a value in a few words: "null", "a boolean", "a number", "a string", "an array", "an object".
std::string_view kind_name(const nlohmann::json& value);

std::string invalid_type(const nlohmann::json& found, std::string_view expected);
std::string invalid_value(const nlohmann::json& found, std::string_view expected);
// The same with what was found already in words (by kind_name, or by a reader that has no tree).
std::string invalid_type_found(std::string_view found, std::string_view expected);
std::string invalid_value_found(std::string_view found, std::string_view expected);
// "invalid type: expected {}", for a record that names nothing of what it found.
std::string invalid_type_expected(std::string_view expected);
// "invalid type for `{}`, expected {}": a member's value of the wrong kind.
std::string invalid_member_type(std::string_view field, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string unknown_variant(std::string_view found, std::string_view expected);
std::string missing_field(std::string_view field);
std::string duplicate_field(std::string_view field);

}  // namespace velmar::jsonmsg
