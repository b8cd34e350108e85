// The log filter text (VELMAR_LAUNCHER_LOG, the viewer's level command): read here a second time by
// a plain reading of its directives, which must agree with the filter on the outcome, the error text
// and which level each module gets.
#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "launcher/logging/log.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using velmar::fuzz::broken;

// Compared character for character with the filter's own message, so a change of wording there
// must be made here too.
constexpr const char* kLevelError =
    "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", \"debug\", \"trace\", "
    "or a number 0-5";

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string trimmed(std::string_view s) {
    // A text of nothing but blanks moves b up to e, so the second loop never runs and the result
    // is empty.
    std::size_t b = 0, e = s.size();
    while (b < e && blank(s[b])) ++b;
    while (e > b && blank(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

// Gives 0 to 5, for a name in any case or the single digit: "WARN" and "2" both give 2, while "6",
// "02" and an empty word give none.
std::optional<int> level_of(std::string word) {
    static const char* const names[] = {"off", "error", "warn", "info", "debug", "trace"};
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (int i = 0; i < 6; ++i)
        if (word == names[i] || word == std::to_string(i)) return i;
    return std::nullopt;
}

bool module_name(const std::string& m) {
    if (m.empty()) return false;
    // The unsigned char matters: std::isalnum is undefined for negative values, which a plain char
    // can hold for bytes past 0x7F.
    for (unsigned char c : m)
        if (!std::isalnum(c) && c != '_' && c != ':' && c != '-' && c != '.') return false;
    return true;
}

// Once error is set, the other two members hold only what was read before the faulty directive and
// mean nothing.
struct Model {
    std::optional<std::string> error;
    int fallback = 0;
    std::map<std::string, int> modules;
};

// Directives are read left to right and the first faulty one ends the reading, so its error is the
// one reported. "info,a::b=debug" gives fallback 3 and modules {"a::b": 4}.
Model read(std::string_view text) {
    Model m;
    std::vector<std::string> parts{""};
    for (char c : text) {
        if (c == ',') parts.emplace_back();
        else parts.back() += c;
    }
    for (const auto& raw : parts) {
        const std::string part = trimmed(raw);
        // Empty parts are no fault: "a=1,,b=2" and a trailing comma read as if they were not
        // there.
        if (part.empty()) continue;
        const auto eq = part.find('=');
        if (eq == std::string::npos) {
            if (auto l = level_of(part)) {
                // A later bare level replaces an earlier one.
                m.fallback = *l;
                continue;
            }
            // A bare word that could be a misspelt level gets the level error, as "verbose" does;
            // "a::b" or "a b" cannot be one and is an invalid directive.
            m.error = module_name(part) && part.find("::") == std::string::npos ? kLevelError : "invalid filter directive";
            return m;
        }
        const std::string module = trimmed(part.substr(0, eq));
        const std::string word = trimmed(part.substr(eq + 1));
        // Checked before the level, so "a=b=c", split at its first '=', is an invalid directive
        // and not a bad level.
        if (!module_name(module) || word.find('=') != std::string::npos) {
            m.error = "invalid filter directive";
            return m;
        }
        auto l = level_of(word);
        if (!l) {
            m.error = kLevelError;
            return m;
        }
        m.modules[module] = *l;
    }
    return m;
}

// The level a module gets: that of the longest directive naming it or a parent of it.
int level_for(const Model& m, const std::string& module) {
    std::optional<std::pair<std::size_t, int>> best;
    for (const auto& [name, level] : m.modules) {
        // The size test leaves room for the "::" after the name: "a::b" covers "a::b::c" but not
        // "a::bc".
        const bool covers = module == name || (module.size() > name.size() + 1 && module.starts_with(name) &&
                                               module.compare(name.size(), 2, "::") == 0);
        if (covers && (!best || name.size() > best->first)) best = {name.size(), level};
    }
    return best ? best->second : m.fallback;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The filter text, then after a NUL byte the modules to ask about, one per line.
    velmar::fuzz::Input in(data, size);
    const std::string_view text = in.until('\0');
    const auto filter = velmar::log::parse_filter(text);
    const Model model = read(text);
    if (!filter.ok()) {
        if (!model.error) broken("a filter refused that reads", filter.error().message());
        if (filter.error().message() != *model.error) broken("another error text", filter.error().message());
        return 0;
    }
    if (model.error) broken("a filter read that is refused", *model.error);
    if (filter->text() != text) broken("the filter's text is not the one it was read from");

    // Names around each directive's edge: the module itself, a child that inherits its level, a
    // longer name that merely shares its prefix, and a cut-off one.
    std::vector<std::string> asked;
    for (const auto& [name, level] : model.modules) {
        asked.push_back(name);
        asked.push_back(name + "::x");
        asked.push_back(name + "x");
        asked.push_back(name.substr(0, name.size() / 2));
    }
    for (std::string_view rest = in.rest(); !rest.empty();) {
        const auto nl = rest.find('\n');
        asked.emplace_back(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    asked.push_back("velmar_launcher_lib::commands");

    int most = model.fallback;
    for (const auto& [name, level] : model.modules) most = std::max(most, level);
    if (filter->max_level() != most) broken("another most verbose level");
    for (const auto& module : asked) {
        const int want = level_for(model, module);
        // Starts at 1 because 0 is "off", which no record carries; a wanted level of 0 must leave
        // all five disabled.
        for (int l = 1; l <= 5; ++l)
            if (filter->enabled(static_cast<velmar::log::Level>(l), module) != (l <= want))
                broken("a module gets another level", module);
    }
    return 0;
}
