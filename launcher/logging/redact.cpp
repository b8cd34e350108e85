#include <string>

#include "launcher/logging/log.hpp"

namespace velmar::log {
namespace {

bool looks_like_email(const std::string& s) {
    auto p = s.find('@');
    if (p == std::string::npos || p == 0 || p + 2 >= s.size()) return false;
    return s.find('.', p + 1) != std::string::npos;
}

template <class J>
J redact(J value) {
    if (value.is_string()) {
        if (looks_like_email(value.template get_ref<const std::string&>())) return J(std::string(kRedacted));
        return value;
    }
    if (value.is_array()) {
        for (auto& element : value) element = redact(std::move(element));
        return value;
    }
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (is_sensitive_key(it.key())) it.value() = J(std::string(kRedacted));
            else it.value() = redact(std::move(it.value()));
        }
        return value;
    }
    return value;
}

template <class J>
std::pair<std::string, J> entry(std::string key, J value) {
    if (is_sensitive_key(key)) return {std::move(key), J(std::string(kRedacted))};
    return {std::move(key), redact(std::move(value))};
}

}  // namespace

bool is_sensitive_key(std::string_view key) {
    std::string k(key);
    for (char& c : k)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (std::string_view word : {"token", "password", "secret", "authorization"})
        if (k.find(word) != std::string::npos) return true;
    return k == "email" || k == "cookie" || k == "set-cookie";
}

nlohmann::json redact_value(nlohmann::json value) { return redact(std::move(value)); }
nlohmann::ordered_json redact_value(nlohmann::ordered_json value) { return redact(std::move(value)); }

std::pair<std::string, nlohmann::json> redact_entry(std::string key, nlohmann::json value) {
    return entry(std::move(key), std::move(value));
}
std::pair<std::string, nlohmann::ordered_json> redact_entry(std::string key, nlohmann::ordered_json value) {
    return entry(std::move(key), std::move(value));
}

std::string redact_body_text(std::string_view body) {
    auto parsed = nlohmann::json::parse(body, nullptr, false);
    if (parsed.is_discarded()) {
        std::string text(body);
        return looks_like_email(text) ? std::string(kRedacted) : text;
    }
    return redact(std::move(parsed)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace velmar::log
