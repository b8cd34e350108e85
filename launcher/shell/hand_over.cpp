/*
 * Writes and reads the one-line message in which one process passes its arguments and folder to
 * another; the reader takes each member on its own, so a bad one does not cost the other.
 */
#include "launcher/shell/hand_over.hpp"

#include <nlohmann/json.hpp>

#include "common/json_read.hpp"

namespace velmar::shell {

std::string encode_hand_over(const HandOver& message) {
    const nlohmann::json msg = {{"args", message.args}, {"cwd", message.cwd}};
    // The indent of -1 keeps the dump on one line, and line feeds inside strings are escaped, so
    // the one added here is the only raw one.
    return msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + '\n';
}

HandOver decode_hand_over(std::string_view line) {
    HandOver out;
    auto read = read_json(line);
    if (!read.ok() || !read.value->is_object()) return out;
    const nlohmann::json& msg = *read.value;
    if (auto it = msg.find("args"); it != msg.end() && it->is_array())
        for (const auto& a : *it)
            if (a.is_string()) out.args.push_back(a.get<std::string>());
    if (auto it = msg.find("cwd"); it != msg.end() && it->is_string()) out.cwd = it->get<std::string>();
    return out;
}

}  // namespace velmar::shell
