#pragma once
// Where a channel's installation lives and where each object, game file and manifest is.
// Pure functions of their arguments and the process environment (read at every call).

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/destination_path.hpp"
#include "common/error.hpp"
#include "common/manifest.hpp"

namespace velmar::game {

enum class Channel { Live, Beta };

// "beta" in any letter case selects beta; anything else, or nothing, live.
Channel parse_channel(std::optional<std::string_view> text);
std::string_view channel_name(Channel channel);  // "live" / "beta"

inline constexpr std::string_view kInstalledManifestName = "installed-manifest.json";

// VELMAR_GAME_INSTALL_DIR / VELMAR_GAME_BETA_INSTALL_DIR unchanged when set, else the local data folder
// joined with "Velmar" and "game" / "game-beta".
Result<std::filesystem::path> install_root(Channel channel);

// root/_cas/<first two hex digits>/<hex>, the hex being the id with one leading "b3:" removed.
std::filesystem::path object_path(const std::filesystem::path& root, std::string_view id);

// The object's address in the published store: the base without trailing "/", then "/<2 hex>/<hex>".
std::string object_url(std::string_view chunk_store_base, std::string_view id);

// Calls fn with each non-empty '/'-separated segment of a manifest path, in order; false at the first
// fault of the destination rule (no more calls then).
template <class Fn>
bool for_each_path_segment(std::string_view path, Fn&& fn) {
    return walk_destination(path, std::forward<Fn>(fn)) == DestinationFault::none;
}

// The root joined with the non-empty "/"-separated segments; none for a path the destination rule
// refuses.
std::optional<std::filesystem::path> destination_path(const std::filesystem::path& root, std::string_view path);

// Which of n items to keep when several name one file: every item that names none (key_of(i) gives
// nothing) and, of those whose keys are equal, the last. Only a hash of each key is held at once; the keys
// of items whose hashes meet are made again to be compared.
template <class KeyOf>
std::vector<bool> last_of_each_key(std::size_t n, KeyOf key_of) {
    std::vector<bool> kept(n, true);
    std::vector<std::pair<std::size_t, std::size_t>> hashed;  // (key hash, item)
    hashed.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        if (auto key = key_of(i)) hashed.emplace_back(std::hash<std::string>{}(*key), i);
    std::sort(hashed.begin(), hashed.end());
    std::vector<std::pair<std::string, std::size_t>> group;
    for (std::size_t a = 0; a < hashed.size();) {
        std::size_t b = a + 1;
        while (b < hashed.size() && hashed[b].first == hashed[a].first) ++b;
        if (b - a > 1) {
            group.clear();
            for (std::size_t k = a; k < b; ++k) group.emplace_back(*key_of(hashed[k].second), hashed[k].second);
            std::stable_sort(group.begin(), group.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
            for (std::size_t k = 0; k + 1 < group.size(); ++k)
                if (group[k].first == group[k + 1].first) kept[group[k].second] = false;  // a later one follows
        }
        a = b;
    }
    return kept;
}

// The destinations of the platform in manifest order (blob by blob), without those that a later one
// names the same file of: written in order, the last is the one left there. Invalid paths stay.
struct PlacedDestination {
    const Blob* blob;
    const Destination* destination;
};
std::vector<PlacedDestination> effective_destinations(const std::filesystem::path& root, const Manifest& manifest,
                                                      Platform platform);

// root/app/Vavur.exe (not checked for existence).
std::filesystem::path game_executable_path(const std::filesystem::path& root);

// root/installed-manifest.json.
std::filesystem::path installed_manifest_path(const std::filesystem::path& root);

// VELMAR_GAME_MANIFEST_URL / VELMAR_GAME_BETA_MANIFEST_URL unchanged when set, else the built-in location.
std::string manifest_url(Channel channel);

// Chunk and bundle ids of every blob with a destination on the platform (never a blob's own hash).
std::set<std::string> required_objects(const Manifest& manifest, Platform platform);

}  // namespace velmar::game
