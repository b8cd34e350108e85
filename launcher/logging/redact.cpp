#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "common/json_read.hpp"
#include "common/text.hpp"

#include "launcher/logging/log.hpp"

namespace velmar::log {
namespace {

// Walks with a stack of its own, so no input is too deep for it; a container nested past the cap
// becomes the marker, which keeps every later walk (dump, copies) of the result bounded too.
template <class J>
J redact(J value) {
    std::vector<std::pair<J*, std::size_t>> stack{{&value, 1}};
    while (!stack.empty()) {
        auto [v, depth] = stack.back();
        stack.pop_back();
        if (v->is_string()) {
            if (looks_like_email(v->template get_ref<const std::string&>())) *v = J(std::string(kRedacted));
        } else if (v->is_structured() && depth > kJsonMaxDepth) {
            *v = J(std::string(kRedacted));
        } else if (v->is_array()) {
            for (auto& element : *v) stack.emplace_back(&element, depth + 1);
        } else if (v->is_object()) {
            for (auto it = v->begin(); it != v->end(); ++it) {
                if (is_sensitive_key(it.key())) it.value() = J(std::string(kRedacted));
                else stack.emplace_back(&it.value(), depth + 1);
            }
        }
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
    const std::string k = ascii_lower(key);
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
    auto parsed = read_json(body);
    if (!parsed.ok()) {
        // Nested past the cap: shown as the marker rather than as text that holds the secrets.
        if (parsed.error.too_deep) return std::string(kRedacted);
        std::string text(body);
        return looks_like_email(text) ? std::string(kRedacted) : text;
    }
    return redact(std::move(*parsed.value)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string bounded_text(std::string text, std::size_t limit) {
    if (text.size() <= limit) return text;
    const std::size_t whole = text.size();
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    text += "… [cut: " + std::to_string(whole) + " bytes in all]";
    return text;
}

void bound_texts(nlohmann::json& value, std::size_t limit) {
    std::vector<nlohmann::json*> todo{&value};
    while (!todo.empty()) {
        nlohmann::json* v = todo.back();
        todo.pop_back();
        if (v->is_string()) {
            auto& text = v->get_ref<std::string&>();
            if (text.size() > limit) text = bounded_text(std::move(text), limit);
        } else if (v->is_structured()) {
            for (auto& child : *v) todo.push_back(&child);
        }
    }
}

}  // namespace velmar::log
