/*
 * Turns channels, object ids and manifest paths into the folders, files and URLs they stand for,
 * and picks out of a manifest what one platform needs. Environment variables are tried before the
 * built-in locations. One helper splits object ids for both the local path and the URL, so the
 * cache and the published store share a layout. The manifest selections rely on the same path
 * joining that locates game files.
 */
#include "launcher/game/paths.hpp"

#include <unordered_map>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "common/text.hpp"
#include "launcher/platform/folders.hpp"
#include "launcher/platform/environment.hpp"

namespace velmar::game {

namespace {

constexpr std::string_view kLiveManifestUrl = "https://cdn.velmar.gg/manifest-latest.json";
constexpr std::string_view kBetaManifestUrl = "https://cdn-beta.velmar.gg/manifest-beta.json";

// The variable's value when it is set and valid Unicode (an empty value counts as set).
std::optional<std::string> unicode_env(const char* name) {
    auto v = platform::env_value(name);
    if (!v || !is_valid_utf8(*v)) return std::nullopt;
    return v;
}

// The id with one leading "b3:" removed, and its folder name: the first two characters (all of a shorter id).
std::pair<std::string_view, std::string_view> store_name(std::string_view id) {
    // "b3:ab12" gives {"ab", "ab12"} and "a" gives {"a", "a"}. Both views point into the caller's
    // text, so they must not outlive it.
    std::string_view hex = id;
    if (hex.substr(0, 3) == "b3:") hex.remove_prefix(3);
    return {hex.size() <= 2 ? hex : hex.substr(0, 2), hex};
}

}  // namespace

Channel parse_channel(std::optional<std::string_view> text) {
    return text && ascii_iequals(*text, "beta") ? Channel::Beta : Channel::Live;
}

std::string_view channel_name(Channel channel) { return channel == Channel::Beta ? "beta" : "live"; }

Result<std::filesystem::path> install_root(Channel channel) {
    const char* var = channel == Channel::Beta ? "VELMAR_GAME_BETA_INSTALL_DIR" : "VELMAR_GAME_INSTALL_DIR";
    // An empty variable counts as set and yields an empty path, while one that is not valid UTF-8
    // is passed over for the default folder.
    if (auto v = unicode_env(var)) return std::filesystem::path(*v);
    auto base = platform::local_data_dir();
    if (!base.ok()) return std::move(base).error().context("LOCALAPPDATA env var not set on Windows");
    // Both failures carry the same outer message; only the cause beneath it tells a missing folder
    // from one whose name is not valid UTF-8.
    if (!is_valid_utf8(base->string()))
        return Error("environment variable was not valid unicode").context("LOCALAPPDATA env var not set on Windows");
    return *base / "Velmar" / (channel == Channel::Beta ? "game-beta" : "game");
}

std::filesystem::path object_path(const std::filesystem::path& root, std::string_view id) {
    auto [prefix, hex] = store_name(id);
    return root / "_cas" / std::string(prefix) / std::string(hex);
}

std::string object_url(std::string_view chunk_store_base, std::string_view id) {
    // The slash is added back below, so "store/" and "store" both give "store/ab/ab12" for
    // "b3:ab12".
    const std::string_view base = without_trailing_slashes(chunk_store_base);
    auto [prefix, hex] = store_name(id);
    std::string out(base);
    out += '/';
    out += prefix;
    out += '/';
    out += hex;
    return out;
}

std::optional<std::filesystem::path> destination_path(const std::filesystem::path& root, std::string_view path) {
    std::filesystem::path out = root;
    // Segments are joined as they are read, so a path refused midway leaves a half-built result,
    // which is dropped.
    if (!for_each_path_segment(path, [&](std::string_view seg) { out /= std::string(seg); })) return std::nullopt;
    return out;
}

// The entries hold pointers into the manifest, which must outlive the result and must not have its
// blobs or destinations moved meanwhile.
std::vector<PlacedDestination> effective_destinations(const std::filesystem::path& root, const Manifest& manifest,
                                                      Platform platform) {
    std::vector<PlacedDestination> all;
    for (const auto& blob : manifest.blobs)
        for (const auto& d : blob.destinations)
            if (d.platform == platform) all.push_back({&blob, &d});
    // Comparing normalized local paths lets different spellings of one file meet. With items
    // naming a, b and a again, the flags are false, true, true, so items 1 and 2 stay. The key may
    // be asked for twice per item and must come out the same both times.
    const std::vector<bool> kept = last_of_each_key(all.size(), [&](std::size_t i) -> std::optional<std::string> {
        auto local = destination_path(root, all[i].destination->path);
        if (!local) return std::nullopt;
        return local->lexically_normal().string();
    });
    std::vector<PlacedDestination> out;
    out.reserve(all.size());
    for (std::size_t i = 0; i < all.size(); ++i)
        if (kept[i]) out.push_back(all[i]);
    return out;
}

std::filesystem::path game_executable_path(const std::filesystem::path& root) { return root / "app" / "Vavur.exe"; }

std::filesystem::path installed_manifest_path(const std::filesystem::path& root) {
    return root / std::string(kInstalledManifestName);
}

std::string manifest_url(Channel channel) {
    const char* var = channel == Channel::Beta ? "VELMAR_GAME_BETA_MANIFEST_URL" : "VELMAR_GAME_MANIFEST_URL";
    // A variable set to nothing is returned as an empty URL; it does not bring back the built-in
    // one.
    if (auto v = unicode_env(var)) return *v;
    return std::string(channel == Channel::Beta ? kBetaManifestUrl : kLiveManifestUrl);
}

std::set<std::string> required_objects(const Manifest& manifest, Platform platform) {
    // The set lists a chunk shared by several blobs once, and its sorted order becomes the order
    // of the missing objects in the download plan.
    std::set<std::string> out;
    for (const auto& blob : manifest.blobs) {
        bool wanted = false;
        for (const auto& d : blob.destinations) wanted = wanted || d.platform == platform;
        if (!wanted) continue;
        // Chunks and bundle are taken independently, so a blob that has both adds both.
        if (blob.chunks) out.insert(blob.chunks->begin(), blob.chunks->end());
        if (blob.bundle) out.insert(*blob.bundle);
    }
    return out;
}

}  // namespace velmar::game
