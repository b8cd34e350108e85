#pragma once
// The channel's signed release manifest, fetched anew from the delivery endpoint on every call.

#include <chrono>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "common/error.hpp"
#include "common/manifest.hpp"
#include "launcher/game/cdn_token.hpp"
#include "launcher/game/paths.hpp"
#include "launcher/http/engine.hpp"

namespace velmar::game {

// Bounds on the two requests, so that a silent endpoint cannot hold an install lock for ever.
struct ManifestFetchOptions {
    std::chrono::milliseconds connect_timeout{10'000};
    // Less than a byte a second for 30 s ends the request.
    http::RateWatch watch{std::chrono::seconds(30), 1};
};

// The manifest, then its ".sig", checked over the exact bytes before the manifest is parsed. Error texts
// name the URLs without the token query.
asio::awaitable<Result<Manifest>> fetch_remote_manifest(http::Engine& engine, std::optional<CdnToken> token, Channel channel,
                                                        ManifestFetchOptions options = {});

// The public key manifests are checked with: the built-in one unless a test tool replaced it.
void set_manifest_public_key_override(std::optional<std::string> hex);
Status verify_release_signature(std::string_view manifest_bytes, std::string_view signature_text);

}  // namespace velmar::game
