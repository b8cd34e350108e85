// kitpress's command line. Any arguments end in the help page, a refusal in its fixed frame (valid
// UTF-8 whatever the bytes) or a run whose values are ones given; a command line written here from
// chosen values, in any order and either form, reads back as those values, and one fault put into it
// is refused with the text that names it.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "packer/args.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using kitpress::ParsedCommandLine;
using velmar::fuzz::broken;

struct Option {
    const char* name;
    const char* shown;
    bool required;
    bool text;
};
const std::array<Option, 9> kOptions = {{
    {"shared", "--shared <SHARED>", true, false},
    {"windows-overlay", "--windows-overlay <WINDOWS_OVERLAY>", true, false},
    {"macos-overlay", "--macos-overlay <MACOS_OVERLAY>", true, false},
    {"output", "--output <OUTPUT>", true, false},
    {"version", "--version <VERSION>", true, true},
    {"chunk-store-base", "--chunk-store-base <CHUNK_STORE_BASE>", true, true},
    {"sign-key", "--sign-key <SIGN_KEY>", true, false},
    {"upstream-store", "--upstream-store <UPSTREAM_STORE>", false, false},
    {"hash-cache", "--hash-cache <HASH_CACHE>", false, false},
}};

const std::string kProgram = "kitpress";

std::string refusal(const std::string& message) {
    return "error: " + message + "\n\n" + kitpress::usage_line(kProgram) + "\n\nFor more information, try '--help'.\n";
}

std::array<std::optional<std::string>, 9> values_of(const kitpress::Args& a) {
    auto path = [](const std::filesystem::path& p) { return p.string(); };
    return {path(a.shared), path(a.windows_overlay), path(a.macos_overlay), path(a.output), a.version,
            a.chunk_store_base, path(a.sign_key),
            a.upstream_store ? std::optional(path(*a.upstream_store)) : std::nullopt,
            a.hash_cache ? std::optional(path(*a.hash_cache)) : std::nullopt};
}

// Any arguments: the outcome keeps its frame, and a run holds only values given.
void any_arguments(const std::vector<std::string>& args) {
    const ParsedCommandLine got = kitpress::parse_command_line(args, kProgram);
    switch (got.kind) {
    case ParsedCommandLine::Kind::Help:
        if (got.text != kitpress::help_page(kProgram)) broken("another help page");
        return;
    case ParsedCommandLine::Kind::Refused: {
        const std::string tail = "\n\n" + kitpress::usage_line(kProgram) + "\n\nFor more information, try '--help'.\n";
        if (!got.text.starts_with("error: ") || !got.text.ends_with(tail)) broken("a refusal out of its frame", got.text);
        if (!velmar::is_valid_utf8(got.text)) broken("a refusal that is not UTF-8");
        return;
    }
    case ParsedCommandLine::Kind::Run:
        break;
    }
    const auto values = values_of(got.args);
    for (std::size_t k = 0; k < kOptions.size(); ++k) {
        if (!values[k]) continue;
        const std::string flag = std::string("--") + kOptions[k].name;
        bool given = false;
        for (std::size_t i = 0; i < args.size() && !given; ++i)
            given = args[i] == flag + "=" + *values[k] || (args[i] == flag && i + 1 < args.size() && args[i + 1] == *values[k]);
        if (!given) broken("a run with a value not given", *values[k]);
        if (kOptions[k].text && !velmar::is_valid_utf8(*values[k])) broken("a text value that is not UTF-8");
    }
    const std::string& version = *values[4];
    if (version.find('/') != std::string::npos || version.find('\\') != std::string::npos ||
        version.find("..") != std::string::npos)
        broken("a version that leads out of the output folder", version);
}

// A command line written from chosen values; fault picks one thing to break in it (0: none).
void written(velmar::fuzz::Input& in) {
    const std::uint8_t fault = in.byte() % 6;
    const std::uint8_t which = in.byte() % kOptions.size();
    const std::uint16_t present = in.number<std::uint16_t>();
    const std::uint16_t inline_form = in.number<std::uint16_t>();
    std::vector<std::size_t> order;
    std::array<std::optional<std::string>, 9> values;
    for (std::size_t k = 0; k < kOptions.size(); ++k) {
        if (!kOptions[k].required && !(present >> k & 1)) continue;
        std::string v(in.until('\0'));
        if (kOptions[k].text) v = velmar::utf8_lossy(v);
        if (!kOptions[k].text && v.empty()) v = "p";
        if (k == 4)
            for (auto& c : v)
                if (c == '/' || c == '\\' || c == '.') c = '_';
        values[k] = v;
        order.insert(order.begin() + static_cast<std::ptrdiff_t>(in.byte() % (order.size() + 1)), k);
    }
    std::optional<std::string> expected;  // the refusal's message
    switch (fault) {
    case 1:  // a required option left out
        if (kOptions[which].required) {
            std::erase(order, which);
            expected = std::string("the following required arguments were not provided:\n  ") + kOptions[which].shown;
        }
        break;
    case 2:  // an option given twice
        if (values[which]) {
            order.push_back(which);
            expected = std::string("the argument '") + kOptions[which].shown + "' cannot be used multiple times";
        }
        break;
    case 3:  // a version that names a way out
        values[4] = *values[4] + (which % 3 == 0 ? "/" : which % 3 == 1 ? "\\" : "..");
        expected = "invalid value '" + *values[4] + "' for '--version <VERSION>': a release version may not contain "
                   "\"/\", \"\\\" or \"..\"";
        break;
    case 4:  // a text option that is not UTF-8
        values[which % 2 ? 4 : 5] = *values[which % 2 ? 4 : 5] + "\xff";
        expected = std::string("invalid UTF-8 was detected in the value of '") + kOptions[which % 2 ? 4 : 5].shown + "'";
        break;
    case 5:  // an empty path
        if (!kOptions[which].text && values[which]) {
            values[which] = "";
            expected = std::string("invalid value '' for '") + kOptions[which].shown + "': a path may not be empty";
        }
        break;
    }
    std::vector<std::string> args;
    for (std::size_t n = 0; n < order.size(); ++n) {
        const std::size_t k = order[n];
        const std::string flag = std::string("--") + kOptions[k].name;
        const std::string& v = *values[k];
        // A value that starts like an option goes inline, and so does the empty path, which would
        // otherwise read as given.
        if ((inline_form >> (n % 16) & 1) || (v.size() > 1 && v[0] == '-') || v.empty()) {
            args.push_back(flag + "=" + v);
        } else {
            args.push_back(flag);
            args.push_back(v);
        }
    }
    const ParsedCommandLine got = kitpress::parse_command_line(args, kProgram);
    if (expected) {
        if (got.kind != ParsedCommandLine::Kind::Refused || got.text != refusal(*expected))
            broken("a fault refused otherwise", got.text);
        return;
    }
    if (got.kind != ParsedCommandLine::Kind::Run) broken("a written command line is refused", got.text);
    if (values_of(got.args) != values) broken("a command line reads back other values");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    velmar::fuzz::Input in(data, size);
    if (in.byte() % 2) {
        written(in);
        return 0;
    }
    // Any arguments, each ended by a NUL byte.
    std::vector<std::string> args;
    while (!in.empty()) args.emplace_back(in.until('\0'));
    any_arguments(args);
    return 0;
}
