/*
 * Turns the launcher's settings into JSON and back, and makes the defaults for a first language
 * choice. Reading is driven by tables: document_fields lists the top-level keys, each section
 * entry leads to a table of its own, and decode_record walks a table and stops at the first
 * failure. Writing goes through to_json_as, which names the same keys by hand. A required key
 * added to a table must therefore be added there too, or the launcher's own output would be
 * refused as missing a field.
 */
#include "launcher/settings/settings.hpp"

#include <functional>
#include <limits>

#include "common/json_messages.hpp"
#include "common/text.hpp"
#include "launcher/platform/locale.hpp"

namespace velmar {
namespace {

using nlohmann::json;
using Failure = std::optional<std::string>;  // a decode message, or none

// One row of a decoding table. The row's position matters as well as its key: it is the index in
// the array form and the order in which missing fields are reported.
template <class T>
struct Field {
    const char* key;
    bool optional;  // absent means none rather than missing
    std::function<Failure(const json&, T&)> decode;
};

// A record from an object (keys examined in byte order, unknown ones skipped, absent ones reported in
// declaration order) or from an array of its values in declaration order.
template <class T>
Failure decode_record(const json& v, std::string_view name, const std::vector<Field<T>>& fields, T& out) {
    // On failure out may already hold the fields decoded before it, so callers decode into a value
    // they can throw away.
    const std::string expected = "struct " + std::string(name);
    if (v.is_array()) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            // Elements are decoded before the length is found short, so a wrong type early in the
            // array is reported first. The array [true] for the two Updates fields decodes the
            // first and then fails with length 1 against "struct Updates with 2 elements". An
            // optional field still needs its place here; null can fill it where its decoder takes
            // null.
            if (i >= v.size())
                return jsonmsg::invalid_length(v.size(), expected + " with " + std::to_string(fields.size()) + " elements");
            if (auto f = fields[i].decode(v[i], out)) return f;
        }
        if (v.size() > fields.size()) return jsonmsg::invalid_length(v.size(), "fewer elements in array");
        return std::nullopt;
    }
    if (!v.is_object()) return jsonmsg::invalid_type(v, expected);
    std::vector<bool> seen(fields.size(), false);
    for (auto it = v.begin(); it != v.end(); ++it) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (it.key() != fields[i].key) continue;
            if (auto f = fields[i].decode(it.value(), out)) return f;
            seen[i] = true;
            break;
        }
    }
    // Reached only when every known key present has decoded, so a bad value is reported ahead of a
    // missing field. An absent optional field leaves out as it was.
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (!seen[i] && !fields[i].optional) return jsonmsg::missing_field(fields[i].key);
    return std::nullopt;
}

Failure decode_string(const json& v, std::string& out) {
    if (!v.is_string()) return jsonmsg::invalid_type(v, "a string");
    out = v.get<std::string>();
    return std::nullopt;
}

// Null and an absent key both mean none, but null is an explicit value and clears what out held.
Failure decode_opt_string(const json& v, std::optional<std::string>& out) {
    if (v.is_null()) {
        out.reset();
        return std::nullopt;
    }
    if (!v.is_string()) return jsonmsg::invalid_type(v, "a string");
    out = v.get<std::string>();
    return std::nullopt;
}

Failure decode_bool(const json& v, bool& out) {
    if (!v.is_boolean()) return jsonmsg::invalid_type(v, "a boolean");
    out = v.get<bool>();
    return std::nullopt;
}

// Reads a whole number that fits U. For a 16-bit U, 65535 is taken, 65536 and -1 are invalid
// values, and 80.0 is an invalid type because a floating-point number is not converted.
template <class U>
Failure decode_unsigned(const json& v, U& out, std::string_view expected) {
    constexpr auto max = std::numeric_limits<U>::max();
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n > max) return jsonmsg::invalid_value(v, expected);
        out = static_cast<U>(n);
        return std::nullopt;
    }
    // The parser stores non-negative integers as unsigned, but a JSON value built in code from a
    // signed int arrives here even when positive. The sign is tested before the cast, which would
    // turn -1 into a huge number.
    if (v.is_number_integer()) {
        auto n = v.get<std::int64_t>();
        if (n < 0 || static_cast<std::uint64_t>(n) > max) return jsonmsg::invalid_value(v, expected);
        out = static_cast<U>(n);
        return std::nullopt;
    }
    return jsonmsg::invalid_type(v, expected);
}

// The member name is pasted in after r, so each table row gets a small decoder for its own field.
#define STR(T, member) [](const json& v, T& r) { return decode_string(v, r.member); }
#define BOOL(T, member) [](const json& v, T& r) { return decode_bool(v, r.member); }

const std::vector<Field<General>>& general_fields() {
    static const std::vector<Field<General>> f = {
        {"language", false, STR(General, language)},
        {"theme", false, STR(General, theme)},
        {"startWithSystem", false, BOOL(General, start_with_system)},
        {"minimizeToTray", false, BOOL(General, minimize_to_tray)},
        {"minimizeOnGameStart", false, BOOL(General, minimize_on_game_start)},
        {"hardwareAcceleration", false, BOOL(General, hardware_acceleration)},
        {"voteReminder", false, BOOL(General, vote_reminder)},
    };
    return f;
}

const std::vector<Field<Game>>& game_fields() {
    static const std::vector<Field<Game>> f = {
        {"installLocation", true, [](const json& v, Game& r) { return decode_opt_string(v, r.install_location); }},
        {"launchArgs", false, STR(Game, launch_args)},
        {"multiInstance", false, BOOL(Game, multi_instance)},
        {"autoConnect", false, STR(Game, auto_connect)},
    };
    return f;
}

const std::vector<Field<Updates>>& updates_fields() {
    static const std::vector<Field<Updates>> f = {
        {"autoUpdateGame", false, BOOL(Updates, auto_update_game)},
        {"channel", false, STR(Updates, channel)},
    };
    return f;
}

const std::vector<Field<Network>>& network_fields() {
    static const std::vector<Field<Network>> f = {
        {"bandwidthMbps", false, [](const json& v, Network& r) { return decode_unsigned(v, r.bandwidth_mbps, "u32"); }},
        {"proxyMode", false, STR(Network, proxy_mode)},
        {"proxyHost", false, STR(Network, proxy_host)},
        {"proxyPort", false, [](const json& v, Network& r) { return decode_unsigned(v, r.proxy_port, "u16"); }},
        {"proxyUser", false, STR(Network, proxy_user)},
    };
    return f;
}

const std::vector<Field<LogsCfg>>& logs_fields() {
    static const std::vector<Field<LogsCfg>> f = {
        {"showDebug", false, BOOL(LogsCfg, show_debug)},
        {"followTail", false, BOOL(LogsCfg, follow_tail)},
    };
    return f;
}

#undef STR
#undef BOOL

// Makes the decoder of a nested section. It takes the table's function rather than the table, so
// the table is built when first needed. The section is decoded into a fresh T and moved into the
// settings only once it is whole.
template <class T>
auto section(std::string_view name, const std::vector<Field<T>>& (*fields)(), T LauncherSettings::*member) {
    return [name, fields, member](const json& v, LauncherSettings& r) -> Failure {
        T value;
        if (auto f = decode_record(v, name, fields(), value)) return f;
        r.*member = std::move(value);
        return std::nullopt;
    };
}

// With several faults the first key in byte order decides: a bad "game" is reported before a bad
// "general". With only missing sections it is this table's order, so "general" comes first.
const std::vector<Field<LauncherSettings>>& document_fields() {
    static const std::vector<Field<LauncherSettings>> f = {
        {"schemaVersion", false,
         [](const json& v, LauncherSettings& r) { return decode_unsigned(v, r.schema_version, "u32"); }},
        {"general", false, section("General", &general_fields, &LauncherSettings::general)},
        {"game", false, section("Game", &game_fields, &LauncherSettings::game)},
        {"updates", false, section("Updates", &updates_fields, &LauncherSettings::updates)},
        {"network", false, section("Network", &network_fields, &LauncherSettings::network)},
        {"logs", false, section("LogsCfg", &logs_fields, &LauncherSettings::logs)},
    };
    return f;
}

// J decides the key order of the result: nlohmann::json sorts the keys, while ordered_json keeps
// the order of the assignments below, which is then the order in the serialized text.
template <class J>
J to_json_as(const LauncherSettings& s) {
    J general = J::object();
    general["language"] = s.general.language;
    general["theme"] = s.general.theme;
    general["startWithSystem"] = s.general.start_with_system;
    general["minimizeToTray"] = s.general.minimize_to_tray;
    general["minimizeOnGameStart"] = s.general.minimize_on_game_start;
    general["hardwareAcceleration"] = s.general.hardware_acceleration;
    general["voteReminder"] = s.general.vote_reminder;
    J game = J::object();
    // None is written as null rather than left out, and decode_opt_string reads it back as none.
    game["installLocation"] = s.game.install_location ? J(*s.game.install_location) : J(nullptr);
    game["launchArgs"] = s.game.launch_args;
    game["multiInstance"] = s.game.multi_instance;
    game["autoConnect"] = s.game.auto_connect;
    J updates = J::object();
    updates["autoUpdateGame"] = s.updates.auto_update_game;
    updates["channel"] = s.updates.channel;
    J network = J::object();
    network["bandwidthMbps"] = s.network.bandwidth_mbps;
    network["proxyMode"] = s.network.proxy_mode;
    network["proxyHost"] = s.network.proxy_host;
    network["proxyPort"] = s.network.proxy_port;
    network["proxyUser"] = s.network.proxy_user;
    J logs = J::object();
    logs["showDebug"] = s.logs.show_debug;
    logs["followTail"] = s.logs.follow_tail;
    J doc = J::object();
    doc["schemaVersion"] = s.schema_version;
    doc["general"] = std::move(general);
    doc["game"] = std::move(game);
    doc["updates"] = std::move(updates);
    doc["network"] = std::move(network);
    doc["logs"] = std::move(logs);
    return doc;
}

}  // namespace

// Keeps what stands before the first separator, in lower case: "en-US" gives "en" and
// "es_ES.UTF-8" gives "es". A tag without a separator is compared whole. Anything else, an empty
// tag included, gives "fr".
std::string language_from_ui_tag(std::string_view tag) {
    auto cut = tag.find_first_of("-._");
    const std::string base = ascii_lower(tag.substr(0, cut));
    if (base == "en") return "en";
    if (base == "es") return "es";
    return "fr";
}

General default_general() {
    General g;
    auto langs = platform::preferred_ui_languages();
    // Only the first preferred language counts: a list of "de" then "en" gives "fr", as does an
    // empty list.
    g.language = language_from_ui_tag(langs.empty() ? std::string_view{} : std::string_view(langs.front()));
    return g;
}

LauncherSettings default_settings() {
    LauncherSettings s;
    s.general = default_general();
    return s;
}

nlohmann::json settings_to_json(const LauncherSettings& s) { return to_json_as<nlohmann::json>(s); }
nlohmann::ordered_json settings_to_ordered_json(const LauncherSettings& s) {
    return to_json_as<nlohmann::ordered_json>(s);
}

// Text that is not valid UTF-8 gets replacement characters, where the library's default would
// throw. Other non-ASCII text is written as it is, not escaped. A negative indent puts everything
// on one line.
std::string dump_json(const nlohmann::ordered_json& value, int indent) {
    return value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string serialize_settings(const LauncherSettings& s) { return dump_json(settings_to_ordered_json(s)); }
std::string serialize_settings_pretty(const LauncherSettings& s) { return dump_json(settings_to_ordered_json(s), 2); }

// Returns either complete settings or the first decode message; a partly filled result is dropped
// with the error.
Result<LauncherSettings> settings_from_json(const nlohmann::json& value) {
    LauncherSettings out;
    if (auto f = decode_record(value, "LauncherSettings", document_fields(), out)) return Error(*f);
    return out;
}

}  // namespace velmar
