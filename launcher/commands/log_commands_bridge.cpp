// Stand-ins until the file logger lands: the same folder rule and redaction, no reloadable filter.
#include "launcher/commands/log_commands_bridge.hpp"

#include <cstdlib>

namespace velmar::log_bridge {

// Uses LOCALAPPDATA when it is set and C:\ProgramData otherwise. The path is only put together; no
// folder is created here.
std::filesystem::path log_dir() {
    const char* local = std::getenv("LOCALAPPDATA");
    std::filesystem::path base = local ? std::filesystem::path(local) : std::filesystem::path("C:\\ProgramData");
    return base / "Velmar" / "logs";
}

Status replace_filter(const std::string&) { return make_error("tracing not initialised"); }

// Works on a copy with ASCII letters lowered, so "accessToken" matches through "token". The words
// in the first group match anywhere in a key, while email and the cookie names must be the whole
// key.
bool is_sensitive_key(std::string_view key) {
    std::string k(key);
    for (char& c : k)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return k.find("token") != std::string::npos || k.find("password") != std::string::npos ||
           k.find("secret") != std::string::npos || k.find("authorization") != std::string::npos ||
           k == "email" || k == "cookie" || k == "set-cookie";
}

nlohmann::json redact_value(nlohmann::json value) {
    static const std::string marker = "***redacted***";
    if (value.is_string()) {
        const std::string& s = value.get_ref<const std::string&>();
        const auto at = s.find('@');
        if (at != std::string::npos && at > 0 && at + 2 < s.size() && s.find('.', at + 1) != std::string::npos)
            return marker;
        return value;
    }
    if (value.is_array()) {
        for (auto& e : value) e = redact_value(std::move(e));
        return value;
    }
    if (value.is_object()) {
        // A sensitive key loses its whole value, nested objects included, without a look inside.
        // Other values are moved through the same function, so the rules hold at every depth.
        for (auto it = value.begin(); it != value.end(); ++it)
            it.value() = is_sensitive_key(it.key()) ? nlohmann::json(marker) : redact_value(std::move(it.value()));
        return value;
    }
    return value;
}

}  // namespace velmar::log_bridge
