/*
 * Turns the program's arguments into a filled Args, a help page or a refusal with its message;
 * nothing here prints or exits, so the caller acts on the returned kind. One option table drives
 * it all: the usage line, the help page and the parser walk the same rows. The parser keeps raw
 * strings in slots parallel to that table, checks each value as it arrives and stops at the first
 * problem. Only when every required slot is filled are the values copied, by position, into Args.
 */
#include "packer/args.hpp"

#include <algorithm>
#include <array>

#include "packer/text.hpp"

namespace kitpress {

namespace {

// Picks the check on a value: a Path must not be empty, a Text must be valid UTF-8.
enum class Kind { Path, Text };

struct OptionSpec {
    std::string_view name;  // without the leading "--"
    std::string_view value_name;
    bool required;
    Kind kind;
    std::string_view help;
};

// Row order matters: parse_command_line reads its results by index, so moving or inserting a row
// means renumbering the assignments at its end. The first seven rows must stay required, as their
// values are dereferenced there without a test.
constexpr std::array<OptionSpec, 9> kOptions = {{
    {"shared", "SHARED", true, Kind::Path,
     "Shared cross-platform game tree (content/, data/, ui/, VavurInvoker.swf, ...)"},
    {"windows-overlay", "WINDOWS_OVERLAY", true, Kind::Path, "Windows overlay (Vavur.exe + \"Adobe AIR/\")"},
    {"macos-overlay", "MACOS_OVERLAY", true, Kind::Path, "macOS overlay (a Contents/ tree)"},
    {"output", "OUTPUT", true, Kind::Path, "Output dir; store/ and manifest-<version>.json land here"},
    {"version", "VERSION", true, Kind::Text, "Release version string, e.g. 1.0.0"},
    {"chunk-store-base", "CHUNK_STORE_BASE", true, Kind::Text,
     "Public base URL stamped into the manifest (must end with /)"},
    {"sign-key", "SIGN_KEY", true, Kind::Path, "ed25519 private key: 64 hex chars (32-byte seed)"},
    {"upstream-store", "UPSTREAM_STORE", false, Kind::Path,
     "Destination store (`<channel target>/store`): objects already there are not re-emitted. Omit for a cold, "
     "self-contained pack"},
    {"hash-cache", "HASH_CACHE", false, Kind::Path, "Persistent (path,size,mtime)->hash cache for warm builds"},
}};

std::string option_with_value(const OptionSpec& o) {
    return "--" + std::string(o.name) + " <" + std::string(o.value_name) + ">";
}

ParsedCommandLine refuse(std::string_view program, const std::string& message) {
    ParsedCommandLine out;
    out.kind = ParsedCommandLine::Kind::Refused;
    out.text = "error: " + message + "\n\n" + usage_line(program) + "\n\nFor more information, try '--help'.\n";
    return out;
}

std::string shown(std::string_view value) { return utf8_lossy(value); }

}  // namespace

std::string usage_line(std::string_view program) {
    std::string line = "Usage: " + std::string(program) + " [OPTIONS]";
    for (const auto& o : kOptions) {
        // Optional options are covered by the [OPTIONS] marker.
        if (o.required) line += " " + option_with_value(o);
    }
    return line;
}

std::string help_page(std::string_view program) {
    std::size_t width = std::string_view("-h, --help").size();
    for (const auto& o : kOptions) width = std::max(width, option_with_value(o).size());
    // width is the maximum over every left column, so the unsigned subtraction cannot wrap.
    auto row = [&](const std::string& left, std::string_view help) {
        std::string r = left;
        r.append(width + 2 - left.size(), ' ');
        r += help;
        return r + "\n";
    };
    std::string page = usage_line(program) + "\n\nOptions:\n";
    for (const auto& o : kOptions) page += "      " + row(option_with_value(o), o.help);
    // This row is indented by 2 rather than 6, so its padding gets 4 more. With the longest entry
    // at 37 characters, help text starts at column 6 + 37 + 2 = 45, and here at 2 + 10 + 33 = 45.
    page += "  -h, --help" + std::string(width + 2 + 4 - std::string_view("-h, --help").size(), ' ') + "Print help\n";
    return page;
}

ParsedCommandLine parse_command_line(const std::vector<std::string>& args, std::string_view program) {
    // An empty optional means the option was not given, which differs from an empty value.
    std::array<std::optional<std::string>, kOptions.size()> values;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Help wins over missing required options, but not over an error in an earlier argument:
        // "--output --help" is refused for lacking a value.
        if (arg == "-h" || arg == "--help") {
            ParsedCommandLine out;
            out.kind = ParsedCommandLine::Kind::Help;
            out.text = help_page(program);
            return out;
        }
        if (!arg.starts_with("--") || arg == "--") return refuse(program, "unexpected argument '" + shown(arg) + "' found");
        std::string_view body = std::string_view(arg).substr(2);
        std::optional<std::string> inline_value;
        // Splits at the first '=', so "--sign-key=a=b" gives the value "a=b".
        if (auto eq = body.find('='); eq != std::string_view::npos) {
            inline_value = std::string(body.substr(eq + 1));
            body = body.substr(0, eq);
        }
        // A bare --help has already returned, so this body came with '=' and inline_value is set.
        if (body == "help") return refuse(program, "unexpected value '" + shown(*inline_value) + "' for '--help' found");
        auto spec = std::find_if(kOptions.begin(), kOptions.end(), [&](const OptionSpec& o) { return o.name == body; });
        if (spec == kOptions.end()) return refuse(program, "unexpected argument '" + shown(arg) + "' found");
        const auto index = static_cast<std::size_t>(spec - kOptions.begin());
        const std::string display = option_with_value(*spec);

        std::string value;
        // A separate value may not start with '-' unless it is just "-"; the inline form takes
        // one, as in "--output=-x".
        if (inline_value) {
            value = *inline_value;
        } else if (i + 1 < args.size() && !(args[i + 1].size() > 1 && args[i + 1][0] == '-')) {
            value = args[++i];
        } else {
            return refuse(program, "a value is required for '" + display + "' but none was supplied");
        }
        if (values[index]) return refuse(program, "the argument '" + display + "' cannot be used multiple times");
        if (spec->kind == Kind::Text && !is_valid_utf8(value))
            return refuse(program, "invalid UTF-8 was detected in the value of '" + display + "'");
        if (spec->kind == Kind::Path && value.empty())
            return refuse(program, "invalid value '' for '" + display + "': a path may not be empty");
        // The version becomes part of two file names in the output folder: it must not lead elsewhere.
        if (spec->name == "version" &&
            (value.find('/') != std::string::npos || value.find('\\') != std::string::npos ||
             value.find("..") != std::string::npos))
            return refuse(program, "invalid value '" + shown(value) + "' for '" + display +
                                       "': a release version may not contain \"/\", \"\\\" or \"..\"");
        values[index] = std::move(value);
    }

    std::string missing;
    // Collects every missing option, so one message names them all.
    for (std::size_t k = 0; k < kOptions.size(); ++k) {
        if (kOptions[k].required && !values[k]) missing += "\n  " + option_with_value(kOptions[k]);
    }
    if (!missing.empty()) return refuse(program, "the following required arguments were not provided:" + missing);

    ParsedCommandLine out;
    out.kind = ParsedCommandLine::Kind::Run;
    Args& a = out.args;
    a.shared = *values[0];
    a.windows_overlay = *values[1];
    a.macos_overlay = *values[2];
    a.output = *values[3];
    a.version = *values[4];
    a.chunk_store_base = *values[5];
    a.sign_key = *values[6];
    if (values[7]) a.upstream_store = std::filesystem::path(*values[7]);
    if (values[8]) a.hash_cache = std::filesystem::path(*values[8]);
    return out;
}

}  // namespace kitpress
