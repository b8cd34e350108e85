#pragma once
// What a game channel is doing, as the page sees it: the "game://status" event and the reply of
// `game_status`. Serialised as compact JSON with every key present, in declaration order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "launcher/dispatch/app.hpp"
#include "launcher/game/paths.hpp"

namespace velmar::game {

inline constexpr std::string_view kStatusEvent = "game://status";

struct InstallProgress {
    std::uint64_t bytes_done = 0;
    std::uint64_t bytes_total = 0;
    double bytes_per_sec = 0.0;
    std::uint32_t chunks_done = 0;
    std::uint32_t chunks_total = 0;
    bool operator==(const InstallProgress&) const = default;
};

struct GameState {
    enum class Kind { Unknown, NotInstalled, Downloading, Update, Verifying, Ready, Running, Error };
    // Every member has an initializer of its own: the factories below name only the leading ones.
    Kind kind = Kind::Unknown;
    std::string version{};          // downloading, ready, running
    std::string from{}, to{};       // update
    std::uint64_t delta_bytes = 0;  // update
    std::uint32_t instance_id = 0;  // running
    std::string message{};          // error

    static GameState unknown() { return {}; }
    static GameState not_installed() { return {Kind::NotInstalled}; }
    static GameState downloading(std::string version) { return {Kind::Downloading, std::move(version)}; }
    static GameState update(std::string from, std::string to, std::uint64_t delta) {
        return {Kind::Update, {}, std::move(from), std::move(to), delta};
    }
    static GameState verifying() { return {Kind::Verifying}; }
    static GameState ready(std::string version) { return {Kind::Ready, std::move(version)}; }
    static GameState running(std::string version, std::uint32_t instance_id) {
        return {Kind::Running, std::move(version), {}, {}, 0, instance_id};
    }
    static GameState error(std::string message) { return {Kind::Error, {}, {}, {}, 0, 0, std::move(message)}; }
    bool operator==(const GameState&) const = default;
};

struct GameStatusEvent {
    GameState state;
    std::optional<InstallProgress> progress;
    bool manifest_offline = false;
    Channel channel = Channel::Live;
    bool operator==(const GameStatusEvent&) const = default;
};

// "unknown", "not-installed", "downloading", "update", "verifying", "ready", "running", "error".
std::string_view state_kind_name(GameState::Kind kind);

nlohmann::ordered_json to_json(const InstallProgress& progress);
nlohmann::ordered_json to_json(const GameState& state);
nlohmann::ordered_json to_json(const GameStatusEvent& event);

// Absent: live; otherwise beta exactly when the ASCII-lower-cased text is "beta" (not trimmed).
bool is_beta_channel(std::optional<std::string_view> channel);

// Sends "game://status" to every window. Never fails: a refused emission is logged at WARN.
void emit_game_status(const App& app, const GameStatusEvent& event);

// The same event without the log line, for senders that ignore a failed emission.
void emit_game_status_quiet(const App& app, const GameStatusEvent& event);

}  // namespace velmar::game
