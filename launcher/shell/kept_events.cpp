/*
 * Decides which events carry state, trims their payloads and stores the latest one of each slot.
 * event_slot gives the key to keep an event under; take removes events by name, while in_order
 * copies them all. Both sort by sequence, because the map itself is ordered by slot.
 */
#include "launcher/shell/kept_events.hpp"

#include <algorithm>

#include "common/json_read.hpp"
#include "common/text.hpp"
#include "launcher/logging/log.hpp"

namespace velmar::shell {

std::optional<std::string> event_slot(std::string_view name, const nlohmann::ordered_json& payload) {
    if (name == "auth:ready" || name == "auth:needs-login" || name == "auth:error" || name == "auth:server-down")
        return std::string("auth");
    if (name == "game://status") {
        // "beta" in any case is the beta channel, anything else live (the page reads it the same way).
        std::string channel = "live";
        if (payload.is_object()) {
            auto it = payload.find("channel");
            if (it != payload.end() && it->is_string()) {
                if (ascii_iequals(it->get_ref<const std::string&>(), "beta")) channel = "beta";
            }
        }
        return "game://status#" + channel;
    }
    // Both carry the whole update-status record: the latest of either is the state.
    if (name == "launcher://update-status" || name == "launcher://update-available") return std::string("update");
    if (name == "launcher://settings-changed" || name == "focus-changed") return std::string(name);
    return std::nullopt;
}

bool sign_in_still_holds(std::string_view name, bool signed_in) {
    if (name == "auth:ready") return signed_in;
    if (name == "auth:error") return false;
    return !signed_in;
}

std::string kept_payload_text(std::string text) {
    if (text.size() <= kKeptPayloadLimit) return text;
    auto read = read_ordered_json(text);
    // Text that cannot be parsed cannot be cut either, so valid JSON takes its place.
    if (!read.ok()) return "null";
    nlohmann::ordered_json value = std::move(*read.value);
    // A list of pending values replaces recursion. Its pointers stay valid because only string
    // contents change and no container grows or shrinks. Object keys are not shortened.
    std::vector<nlohmann::ordered_json*> todo{&value};
    while (!todo.empty()) {
        nlohmann::ordered_json* v = todo.back();
        todo.pop_back();
        if (v->is_string()) {
            auto& s = v->get_ref<std::string&>();
            if (s.size() > kKeptTextLimit) s = log::bounded_text(std::move(s), kKeptTextLimit);
        } else if (v->is_structured()) {
            for (auto& child : *v) todo.push_back(&child);
        }
    }
    // Seventeen texts of 4096 bytes need no cutting, yet make 69632 bytes, past the 65536 allowed,
    // and so end as "null".
    std::string out = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    // Many short texts can still add up: past the limit the payload is dropped rather than kept whole.
    return out.size() <= kKeptPayloadLimit ? out : "null";
}

void KeptEvents::keep(const std::string& slot, KeptEvent event) { slots_[slot] = std::move(event); }

void KeptEvents::drop(const std::string& slot) { slots_.erase(slot); }

std::vector<KeptEvent> KeptEvents::take(std::string_view name) {
    std::vector<KeptEvent> out;
    for (auto it = slots_.begin(); it != slots_.end();) {
        if (it->second.name == name) {
            out.push_back(std::move(it->second));
            it = slots_.erase(it);
        } else {
            ++it;
        }
    }
    std::sort(out.begin(), out.end(), [](const KeptEvent& a, const KeptEvent& b) { return a.sequence < b.sequence; });
    return out;
}

std::vector<std::pair<std::string, KeptEvent>> KeptEvents::in_order() const {
    std::vector<std::pair<std::string, KeptEvent>> out(slots_.begin(), slots_.end());
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second.sequence < b.second.sequence; });
    return out;
}

}  // namespace velmar::shell
