#pragma once
// The settings document: the user's choices, in five sections. JSON keys are camelCase and are
// always written in declaration order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace velmar {

struct General {
    std::string language = "fr";
    std::string theme = "dark";
    bool start_with_system = false;
    bool minimize_to_tray = false;
    bool minimize_on_game_start = true;
    bool hardware_acceleration = true;
    bool vote_reminder = true;
    bool operator==(const General&) const = default;
};

struct Game {
    std::optional<std::string> install_location;
    std::string launch_args;
    bool multi_instance = false;
    std::string auto_connect = "characterSelection";
    bool operator==(const Game&) const = default;
};

struct Updates {
    bool auto_update_game = true;
    std::string channel = "stable";
    bool operator==(const Updates&) const = default;
};

struct Network {
    std::uint32_t bandwidth_mbps = 0;
    std::string proxy_mode = "auto";
    std::string proxy_host;
    std::uint16_t proxy_port = 0;
    std::string proxy_user;
    bool operator==(const Network&) const = default;
};

struct LogsCfg {
    bool show_debug = false;
    bool follow_tail = true;
    bool operator==(const LogsCfg&) const = default;
};

struct LauncherSettings {
    std::uint32_t schema_version = 1;
    General general;
    Game game;
    Updates updates;
    Network network;
    LogsCfg logs;
    bool operator==(const LauncherSettings&) const = default;
};

// The language chosen for a preferred UI language tag ("fr-FR", "en_GB.UTF-8", ...): "en", "es", else "fr".
std::string language_from_ui_tag(std::string_view tag);

// Default General, its language from the user's first preferred UI language.
General default_general();
LauncherSettings default_settings();

// The document as a generic JSON value (keys in byte order), and in declaration order.
nlohmann::json settings_to_json(const LauncherSettings& s);
nlohmann::ordered_json settings_to_ordered_json(const LauncherSettings& s);
// Compact text (the form the page gets) and the file's 2-space layout (no final newline).
std::string serialize_settings(const LauncherSettings& s);
std::string serialize_settings_pretty(const LauncherSettings& s);

// Decodes a JSON value; the error's message() is the decoder's message ("missing field `theme`").
Result<LauncherSettings> settings_from_json(const nlohmann::json& value);

// Writes JSON without ever throwing on text that is not valid UTF-8 (bad bytes become U+FFFD).
std::string dump_json(const nlohmann::ordered_json& value, int indent = -1);

}  // namespace velmar
