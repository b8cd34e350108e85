/*
 * Builds the texts of error messages about JSON values that do not fit what a reader expects. A
 * found value is first put into words by describe, which relies on format_float for floating-point
 * numbers, and the result is set into a fixed sentence beside the caller's wording of what was
 * expected. The functions keep no state and insert the caller's texts unchanged, so any quoting or
 * escaping of those is up to the caller.
 */
#include "common/json_messages.hpp"

#include <charconv>
#include <cmath>
#include <fmt/format.h>

namespace velmar::jsonmsg {

// Writes a double in plain decimal, never with an exponent, and gives a finite one a decimal point
// so that it can't be mistaken for an integer. It takes the shortest digits from to_chars and
// places the point itself.
std::string format_float(double value) {
    // NaN and the infinities must leave here: their to_chars text has no exponent, and the parsing
    // below would make stoi throw.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // The shortest scientific form of a double needs at most 24 characters, so the conversion
    // can't run out of room and its error code is not looked at.
    char buf[64];
    // Shortest digits that read back as the same double, in d.dddde±x form.
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    bool negative = false;
    if (!sci.empty() && sci[0] == '-') {
        negative = true;
        sci.erase(0, 1);
    }
    auto e = sci.find('e');
    std::string mantissa = sci.substr(0, e);
    int exponent = std::stoi(sci.substr(e + 1));
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits += c;
    // value = 0.digits * 10^(exponent+1)
    int point = exponent + 1;  // position of the decimal point within digits
    std::string out;
    if (point <= 0) {
        // Below 1: 0.00025 arrives as 2.5e-04, so digits is "25" and point is -3, which puts three
        // zeros after "0.".
        out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        // Whole numbers: 1500 arrives as 1.5e+03, so digits is "15" and point is 4; two zeros and
        // ".0" give "1500.0".
        out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
    } else {
        // The point falls among the digits: 12.25 has digits "1225" and point 2.
        out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
    if (out == "0.0" || digits == "0") out = "0.0";
    // The sign was taken off before the digits were counted and returns here, so negative zero
    // reads "-0.0".
    return negative ? "-" + out : out;
}

// Names a value's kind and, for scalars, shows the value too. Arrays and objects are only named,
// so their contents never enter a message, whereas a string is shown at full length.
std::string describe(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
        case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        // Unsigned values are fetched at their own width: one above the signed 64-bit maximum
        // would otherwise print as negative.
        case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", format_float(v.get<double>()));
        case nlohmann::json::value_t::string: {
            // The text as the reader's debug form shows it: quoted, with " and \ escaped.
            const auto& s = v.get_ref<const std::string&>();
            std::string q = "\"";
            for (char c : s) {
                switch (c) {
                    case '"': q += "\\\""; break;
                    case '\\': q += "\\\\"; break;
                    case '\n': q += "\\n"; break;
                    case '\r': q += "\\r"; break;
                    case '\t': q += "\\t"; break;
                    case '\0': q += "\\0"; break;
                    default:
                        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                            q += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
                        else
                            q += c;
                }
            }
            q += '"';
            return "string " + q;
        }
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        case nlohmann::json::value_t::binary: return "byte array";
        case nlohmann::json::value_t::discarded: break;
    }
    return "unknown";
}

// A coarser name than describe gives, with an article and without the value. The views point at
// string literals, so they stay valid after v is gone.
std::string_view kind_name(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return "a boolean";
        case nlohmann::json::value_t::string: return "a string";
        case nlohmann::json::value_t::array: return "an array";
        case nlohmann::json::value_t::object: return "an object";
        // Signed, unsigned and floating-point numbers share this answer.
        default: return "a number";
    }
}

// For the number 5 where "a string" was expected this gives "invalid type: integer `5`, expected a
// string".
std::string invalid_type(const nlohmann::json& found, std::string_view expected) {
    return invalid_type_found(describe(found), expected);
}

std::string invalid_value(const nlohmann::json& found, std::string_view expected) {
    return invalid_value_found(describe(found), expected);
}

// Takes the found part ready-made, for callers that have a description but no parsed value to hand
// over.
std::string invalid_type_found(std::string_view found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value_found(std::string_view found, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string invalid_type_expected(std::string_view expected) { return fmt::format("invalid type: expected {}", expected); }

std::string invalid_member_type(std::string_view field, std::string_view expected) {
    return fmt::format("invalid type for `{}`, expected {}", field, expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", length, expected);
}

// The backticks are added around the found name only; expected goes in as it is, so a caller
// listing several names must quote them itself.
std::string unknown_variant(std::string_view found, std::string_view expected) {
    return fmt::format("unknown variant `{}`, expected {}", found, expected);
}

std::string missing_field(std::string_view field) { return fmt::format("missing field `{}`", field); }

std::string duplicate_field(std::string_view field) { return fmt::format("duplicate field `{}`", field); }

}  // namespace velmar::jsonmsg
