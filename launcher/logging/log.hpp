#pragma once
// Structured logging: level, module path, message and ordered named fields.
// Callers put the short area field "target" first among their fields where they have one.

#include <string_view>

#include <nlohmann/json.hpp>

namespace velmar::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

using Fields = nlohmann::ordered_json;

// Whether an event at this level from this module passes the current filter.
bool enabled(Level level, std::string_view module);

// Logs one event; fields is a JSON object (or null for none).
void event(Level level, std::string_view module, std::string_view message, Fields fields = nullptr);

inline void error(std::string_view module, std::string_view message, Fields fields = nullptr) {
    event(Level::Error, module, message, std::move(fields));
}
inline void warn(std::string_view module, std::string_view message, Fields fields = nullptr) {
    event(Level::Warn, module, message, std::move(fields));
}
inline void info(std::string_view module, std::string_view message, Fields fields = nullptr) {
    event(Level::Info, module, message, std::move(fields));
}
inline void debug(std::string_view module, std::string_view message, Fields fields = nullptr) {
    event(Level::Debug, module, message, std::move(fields));
}
inline void trace(std::string_view module, std::string_view message, Fields fields = nullptr) {
    event(Level::Trace, module, message, std::move(fields));
}

}  // namespace velmar::log
