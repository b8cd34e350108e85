#pragma once
// The arguments of the page's built-in operations as the bridge reads them from the call's JSON: a
// missing or mistyped argument reads as empty, never as a refusal.

#include <string>

#include <nlohmann/json.hpp>

namespace velmar::shell {

// The text under key, or "" when args is no object or the value no text.
std::string text_arg(const nlohmann::json& args, const char* key);

// The options of a notification or a picker: args.options when args has that member, else args itself.
const nlohmann::json& options_arg(const nlohmann::json& args);

// The payload an emitted event carries: args.payload with its keys kept in their order, or null.
nlohmann::ordered_json emit_payload(const nlohmann::json& args);

}  // namespace velmar::shell
