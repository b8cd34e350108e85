/*
 * Splits LANGUAGE at its colons, then appends at most one locale variable. Entries keep their
 * spelling and order, including encoding suffixes and duplicates, so callers must expect both.
 */
#include <cstdlib>
#include <string_view>

#include "launcher/platform/locale.hpp"
#include "launcher/platform/environment.hpp"

namespace velmar::platform {
namespace {

bool names_no_language(std::string_view tag) {
    // The suffix is cut for the test only: "C.UTF-8" becomes "C" and is dropped, as is the empty
    // item in "de::fr".
    auto base = tag.substr(0, tag.find_first_of(".@"));
    return base.empty() || base == "C" || base == "POSIX";
}

}  // namespace

std::vector<std::string> preferred_ui_languages() {
    std::vector<std::string> out;
    if (const auto list = env_value("LANGUAGE")) {
        std::string_view rest(*list);
        while (!rest.empty()) {
            auto colon = rest.find(':');
            auto item = rest.substr(0, colon);
            if (!names_no_language(item)) out.emplace_back(item);
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const auto v = env_value(name);
        if (!v || v->empty()) continue;
        // The first one set is the messages locale; the later ones are overridden by it.
        if (!names_no_language(*v)) out.emplace_back(*v);
        // Stops even when the value was left out: LC_ALL=C hides LANG=de_DE.
        break;
    }
    return out;
}

}  // namespace velmar::platform
