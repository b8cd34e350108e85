/*
 * Picks values out of a call's JSON, testing its shape before indexing it.
 */
#include "launcher/shell/operation_args.hpp"

namespace velmar::shell {

std::string text_arg(const nlohmann::json& args, const char* key) {
    if (args.is_object() && args.contains(key) && args[key].is_string()) return args[key].get<std::string>();
    return {};
}

// The result refers into args and must not outlive it.
const nlohmann::json& options_arg(const nlohmann::json& args) {
    return args.is_object() && args.contains("options") ? args["options"] : args;
}

nlohmann::ordered_json emit_payload(const nlohmann::json& args) {
    // Also taken when args is no object, since contains is then false.
    if (!args.contains("payload")) return nullptr;
    return nlohmann::ordered_json::parse(args["payload"].dump());
}

}  // namespace velmar::shell
