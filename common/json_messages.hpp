#pragma once
// Decode failure messages in the JSON reader's standard forms, shared by the settings decoder and
// the command arguments: "invalid type: {found}, expected {expected}" and friends.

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

std::string invalid_type(const nlohmann::json& found, std::string_view expected);
std::string invalid_value(const nlohmann::json& found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view field);

}  // namespace velmar::jsonmsg
