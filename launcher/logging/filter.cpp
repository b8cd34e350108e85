/*
 * Turns a comma-separated filter text into per-module level limits and answers whether an event
 * passes them. parse_filter splits and checks the text, then sorts the directives and computes the
 * highest level, two results that Filter::enabled relies on. filter_from_env feeds it the
 * environment variable and falls back to a fixed text.
 */
#include <algorithm>
#include <cstdlib>

#include "common/text.hpp"
#include "launcher/logging/log.hpp"
#include "launcher/platform/environment.hpp"

namespace velmar::log {
namespace {

constexpr const char* kLevelError =
    "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", \"debug\", \"trace\", "
    "or a number 0-5";

std::optional<int> parse_level(std::string_view word) {
    const std::string w = ascii_lower(word);
    if (w == "off" || w == "0") return 0;
    if (w == "error" || w == "1") return 1;
    if (w == "warn" || w == "2") return 2;
    if (w == "info" || w == "3") return 3;
    if (w == "debug" || w == "4") return 4;
    if (w == "trace" || w == "5") return 5;
    return std::nullopt;
}

bool valid_module(std::string_view m) {
    if (m.empty()) return false;
    return std::all_of(m.begin(), m.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
               c == '-' || c == '.';
    });
}

}  // namespace

bool Filter::enabled(Level level, std::string_view module) const {
    int l = static_cast<int>(level);
    // Levels grow with verbosity, so anything above the maximum is refused without scanning the
    // directives.
    if (l > max_level_) return false;
    for (const auto& d : directives_) {
        // The prefix must end at the module's end or at "::": "net" covers "net::http" but not
        // "network". The first match decides, even when a shorter directive would allow more.
        if (module.size() >= d.module.size() && module.compare(0, d.module.size(), d.module) == 0 &&
            (module.size() == d.module.size() || module.compare(d.module.size(), 2, "::") == 0))
            return l <= d.level;
    }
    return l <= default_level_;
}

Result<Filter> parse_filter(std::string_view text) {
    Filter f;
    f.text_ = std::string(text);
    std::size_t pos = 0;
    // The bound includes text.size() so that the piece after a trailing comma is still visited;
    // without a further comma, pos goes one past it and ends the loop.
    while (pos <= text.size()) {
        auto comma = text.find(',', pos);
        auto part = trim_ascii(text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
        pos = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
        if (part.empty()) continue;
        auto eq = part.find('=');
        if (eq == std::string_view::npos) {
            auto level = parse_level(part);
            // A lone "verbose" could be a misspelt level and gets the level message; "a::b" could
            // not.
            if (!level) return Error(valid_module(part) && part.find("::") == std::string_view::npos
                                         ? std::string(kLevelError)
                                         : std::string("invalid filter directive"));
            f.default_level_ = *level;
            continue;
        }
        auto module = trim_ascii(part.substr(0, eq));
        auto word = trim_ascii(part.substr(eq + 1));
        if (!valid_module(module) || word.find('=') != std::string_view::npos) return Error("invalid filter directive");
        auto level = parse_level(word);
        if (!level) return Error(kLevelError);
        auto same = std::find_if(f.directives_.begin(), f.directives_.end(),
                                 [&](const Filter::Directive& d) { return d.module == module; });
        // A repeated module keeps one entry with the later level.
        if (same != f.directives_.end()) same->level = *level;
        else f.directives_.push_back({std::string(module), *level});
    }
    std::stable_sort(f.directives_.begin(), f.directives_.end(),
                     [](const Filter::Directive& a, const Filter::Directive& b) { return a.module.size() > b.module.size(); });
    // For "warn,net=debug" this gives max(2, 4) = 4.
    f.max_level_ = f.default_level_;
    for (const auto& d : f.directives_) f.max_level_ = std::max(f.max_level_, d.level);
    return f;
}

Filter filter_from_env() {
    // A blank value must be caught here, since parse_filter accepts it and yields a filter that
    // lets nothing through.
    if (auto v = platform::env_value("VELMAR_LAUNCHER_LOG"); v && !trim_ascii(*v).empty()) {
        auto parsed = parse_filter(*v);
        if (parsed.ok()) return std::move(parsed).value();
    }
    return std::move(parse_filter("info")).value();
}

}  // namespace velmar::log
