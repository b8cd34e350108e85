// Temporary sink until the file logger lands: INFO and above to standard error.
#include <cstdio>
#include <string>

#include "launcher/logging/log.hpp"

namespace velmar::log {

bool enabled(Level level, std::string_view) { return level <= Level::Info; }

void event(Level level, std::string_view module, std::string_view message, Fields fields) {
    if (!enabled(level, module)) return;
    Fields line = Fields::object();
    line["message"] = std::string(message);
    if (fields.is_object()) line.update(fields);
    std::fprintf(stderr, "%d %.*s %s\n", static_cast<int>(level), static_cast<int>(module.size()), module.data(),
                 line.dump().c_str());
}

}  // namespace velmar::log
