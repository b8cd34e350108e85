#include <algorithm>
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

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_key_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
}

// Where the value that starts at `at` ends: a quoted text at its closing quote (included), a bracketed
// one at its matching bracket (included), else before the next blank or delimiter; an authorization's
// ("Bearer ...") at the end of its line. What is never closed runs to the end of the text.
std::size_t value_end(std::string_view s, std::size_t at, bool to_line_end) {
    const char first = s[at];
    if (first == '"' || first == '\'') {
        for (std::size_t i = at + 1; i < s.size(); ++i) {
            if (s[i] == '\\') ++i;
            else if (s[i] == first) return i + 1;
        }
        return s.size();
    }
    if (first == '{' || first == '[') {
        int depth = 0;
        char quote = 0;
        for (std::size_t i = at; i < s.size(); ++i) {
            const char c = s[i];
            if (quote) {
                if (c == '\\') ++i;
                else if (c == quote) quote = 0;
            } else if (c == '"') {
                quote = c;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if ((c == '}' || c == ']') && --depth == 0) {
                return i + 1;
            }
        }
        return s.size();
    }
    const std::string_view stops = to_line_end ? std::string_view("\r\n") : std::string_view(" \t\r\n,;&\"'<>{}[])");
    const std::size_t end = s.find_first_of(stops, at);
    return end == std::string_view::npos ? s.size() : end;
}

// A text that is not JSON: the value after each key that is_sensitive_key names (followed by ":" or
// "=", the key possibly quoted) becomes the marker, quotes kept; then every word that looks like an
// e-mail address does.
std::string redact_text(std::string_view s) {
    std::string pairs;
    std::size_t copied = 0;  // s up to here is in `pairs`
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != ':' && s[i] != '=') continue;
        std::size_t k = i;
        while (k > copied && is_blank(s[k - 1])) --k;
        if (k > copied && (s[k - 1] == '"' || s[k - 1] == '\'')) --k;
        const std::size_t key_end = k;
        while (k > copied && is_key_char(s[k - 1])) --k;
        if (k == key_end) continue;
        const std::string_view key = s.substr(k, key_end - k);
        if (!is_sensitive_key(key)) continue;
        std::size_t v = i + 1;
        while (v < s.size() && is_blank(s[v])) ++v;
        if (v == s.size()) break;
        const bool line = ascii_lower(key).find("authorization") != std::string::npos;
        const std::size_t end = value_end(s, v, line);
        pairs.append(s.substr(copied, v - copied));
        const char q = s[v];
        if (q == '"' || q == '\'') {
            pairs += q;
            pairs += kRedacted;
            if (end - v >= 2 && s[end - 1] == q) pairs += q;
        } else {
            pairs += kRedacted;
        }
        copied = end;
        i = end == 0 ? 0 : end - 1;
    }
    pairs.append(s.substr(copied));

    std::string out;
    out.reserve(pairs.size());
    constexpr std::string_view kBreaks = " \t\r\n\"'<>()[]{},;:=&?/\\|";
    for (std::size_t at = 0; at < pairs.size();) {
        const std::size_t word = pairs.find_first_not_of(kBreaks, at);
        out.append(pairs, at, (word == std::string::npos ? pairs.size() : word) - at);
        if (word == std::string::npos) break;
        std::size_t end = pairs.find_first_of(kBreaks, word);
        if (end == std::string::npos) end = pairs.size();
        const std::string_view w = std::string_view(pairs).substr(word, end - word);
        if (looks_like_email(w)) out += kRedacted;
        else out += w;
        at = end;
    }
    return out;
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
        // Whole, the text is a value like any other; cut JSON, a form or a header dump still holds
        // secrets under their keys.
        return looks_like_email(body) ? std::string(kRedacted) : redact_text(body);
    }
    return redact(std::move(*parsed.value)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

std::string cut_note(std::size_t whole) { return "… [cut: " + std::to_string(whole) + " bytes in all]"; }

void cut_with_note(std::string& text, std::size_t limit, std::size_t whole) {
    text.resize(utf8_prefix_length(text, limit));
    text += cut_note(whole);
}

constexpr std::size_t kExcerptWindow = 64 << 10;

}  // namespace

std::string bounded_text(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    std::string out(text.substr(0, utf8_prefix_length(text, limit)));
    out += cut_note(text.size());
    return out;
}

std::string redacted_excerpt(std::string_view body, std::size_t limit) {
    // A value the window ends inside is still found by its key and replaced whole; the final cut comes
    // after redaction, so no part of a secret is kept.
    const std::size_t window = utf8_prefix_length(body, std::max(kExcerptWindow, limit));
    std::string text = utf8_lossy(redact_body_text(body.substr(0, window)));
    if (window == body.size() && text.size() <= limit) return text;
    cut_with_note(text, limit, body.size());
    return text;
}

void bound_texts(nlohmann::json& value, std::size_t limit) {
    std::vector<nlohmann::json*> todo{&value};
    while (!todo.empty()) {
        nlohmann::json* v = todo.back();
        todo.pop_back();
        if (v->is_string()) {
            auto& text = v->get_ref<std::string&>();
            if (text.size() > limit) text = bounded_text(text, limit);
        } else if (v->is_structured()) {
            for (auto& child : *v) todo.push_back(&child);
        }
    }
}

}  // namespace velmar::log
