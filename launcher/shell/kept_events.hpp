#pragma once
// The events a page must not miss because it was not listening yet: those that carry state (sign-in, game
// status per channel, launcher update, settings, window focus). A page that is still loading when the boot's
// sign-in outcome goes out, or one loaded again after its render process died, gets them once it listens.
// Each such event has a slot (the four sign-in events share one: they are one state); a newer event of a
// slot replaces the older one, so what is kept is bounded by the slots, and each kept text by
// kKeptPayloadLimit.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmar::shell {

// A kept payload's JSON text past this many bytes has its texts cut (outside data: a website's error page
// inside a sign-in failure, release notes).
inline constexpr std::size_t kKeptPayloadLimit = 64 * 1024;
inline constexpr std::size_t kKeptTextLimit = 4096;

// The slot of an event that carries state, or nothing for every other event (which is not kept).
std::optional<std::string> event_slot(std::string_view name, const nlohmann::ordered_json& payload);

// Whether a kept sign-in event still tells a new page the state: "auth:ready" while the session holds a
// user, "auth:needs-login" and "auth:server-down" while it holds none. "auth:error" never does: a sign-in
// that failed answers the page that started it, and a new page starts with none of its own.
bool sign_in_still_holds(std::string_view name, bool signed_in);

// The JSON text to keep for a payload: as it is, or with its texts cut when it is over the limit.
std::string kept_payload_text(std::string text);

struct KeptEvent {
    std::uint64_t sequence = 0;  // the order in which the events were sent
    std::string name;
    std::string payload;  // JSON text
};

// The latest event of each slot.
class KeptEvents {
public:
    void keep(const std::string& slot, KeptEvent event);
    void drop(const std::string& slot);
    void clear() { slots_.clear(); }
    // Removes the kept events of that name and returns them in the order they were sent.
    std::vector<KeptEvent> take(std::string_view name);
    // Every kept event with its slot, in the order sent.
    std::vector<std::pair<std::string, KeptEvent>> in_order() const;
    std::size_t size() const { return slots_.size(); }

private:
    std::map<std::string, KeptEvent> slots_;
};

}  // namespace velmar::shell
