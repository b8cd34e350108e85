#pragma once
// kitpress's command line: long options only, one value each, at most once each, in any order.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kitpress {

struct Args {
    std::filesystem::path shared;
    std::filesystem::path windows_overlay;
    std::filesystem::path macos_overlay;
    std::filesystem::path output;
    std::string version;
    std::string chunk_store_base;
    std::filesystem::path sign_key;
    std::optional<std::filesystem::path> upstream_store;
    std::optional<std::filesystem::path> hash_cache;
};

struct ParsedCommandLine {
    enum class Kind { Run, Help, Refused };
    Kind kind = Kind::Refused;
    Args args;         // for Run
    std::string text;  // the help page (Help) or the parser's message with usage and hint (Refused)
};

// args are the arguments after the program name; program is the name shown in the usage line.
ParsedCommandLine parse_command_line(const std::vector<std::string>& args, std::string_view program);

std::string usage_line(std::string_view program);
std::string help_page(std::string_view program);

}  // namespace kitpress
