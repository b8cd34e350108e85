#pragma once
// What the log viewer commands need of the logger: its folder, the filter swap and redaction.
// Kept behind these few functions so the commands do not depend on the logger's internals.

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace velmar::log_bridge {

std::filesystem::path log_dir();

// Parses `text` as a filter and installs it; errors: "invalid filter `{}`: {}",
// "tracing not initialised", "reload failed: {}".
Status replace_filter(const std::string& text);

nlohmann::json redact_value(nlohmann::json value);
bool is_sensitive_key(std::string_view key);

}  // namespace velmar::log_bridge
