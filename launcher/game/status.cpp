/*
 * Turns game status values into JSON for the page and hands them to the desktop layer as one
 * event. The event's serialiser calls those for state and progress, so nested objects are built
 * the same way wherever they appear. ordered_json keeps insertion order, which makes the order of
 * the assignments the order of keys on the wire. Both senders do nothing when the app has no
 * desktop.
 */
#include "launcher/game/status.hpp"

#include <exception>

#include "launcher/logging/log.hpp"

namespace velmar::game {

std::string_view state_kind_name(GameState::Kind kind) {
    switch (kind) {
        case GameState::Kind::Unknown: return "unknown";
        case GameState::Kind::NotInstalled: return "not-installed";
        case GameState::Kind::Downloading: return "downloading";
        case GameState::Kind::Update: return "update";
        case GameState::Kind::Verifying: return "verifying";
        case GameState::Kind::Ready: return "ready";
        case GameState::Kind::Running: return "running";
        case GameState::Kind::Error: return "error";
    }
    // Reached only by a value outside the enum; the switch has no default, so compilers can warn
    // when a new kind lacks a name.
    return "unknown";
}

nlohmann::ordered_json to_json(const InstallProgress& p) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["bytesDone"] = p.bytes_done;
    j["bytesTotal"] = p.bytes_total;
    // nlohmann writes non-finite floats as null and finite ones in their shortest round-trip form.
    j["bytesPerSec"] = p.bytes_per_sec;
    j["chunksDone"] = p.chunks_done;
    j["chunksTotal"] = p.chunks_total;
    return j;
}

nlohmann::ordered_json to_json(const GameState& s) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["kind"] = std::string(state_kind_name(s.kind));
    // Only the keys belonging to the kind are written: an update carries from, to and deltaBytes
    // but no version. Kinds that fall to the default consist of "kind" alone, so a new kind with
    // data needs its own case.
    switch (s.kind) {
        case GameState::Kind::Downloading:
        case GameState::Kind::Ready:
            j["version"] = s.version;
            break;
        case GameState::Kind::Update:
            j["from"] = s.from;
            j["to"] = s.to;
            j["deltaBytes"] = s.delta_bytes;
            break;
        case GameState::Kind::Running:
            j["version"] = s.version;
            j["instanceId"] = s.instance_id;
            break;
        case GameState::Kind::Error:
            j["message"] = s.message;
            break;
        default:
            break;
    }
    return j;
}

nlohmann::ordered_json to_json(const GameStatusEvent& e) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["state"] = to_json(e.state);
    // Missing progress is written as an explicit null, so the key is there in either case.
    j["progress"] = e.progress ? to_json(*e.progress) : nlohmann::ordered_json(nullptr);
    j["manifestOffline"] = e.manifest_offline;
    j["channel"] = std::string(channel_name(e.channel));
    return j;
}

bool is_beta_channel(std::optional<std::string_view> channel) { return parse_channel(channel) == Channel::Beta; }

void emit_game_status(const App& app, const GameStatusEvent& event) {
    if (!app.desktop) return;
    try {
        // The JSON is built inside the try as well, so an exception from serialising is handled
        // like one from the emission.
        app.desktop->emit(kStatusEvent, to_json(event));
    } catch (const std::exception& e) {
        log::warn("velmar_launcher_lib::game::commands", "failed to emit status",
                  {{"target", "game"}, {"error", e.what()}});
    }
}

void emit_game_status_quiet(const App& app, const GameStatusEvent& event) {
    if (!app.desktop) return;
    try {
        app.desktop->emit(kStatusEvent, to_json(event));
    } catch (...) {
    }
}

}  // namespace velmar::game
