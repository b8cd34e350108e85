#pragma once
// The channel's signed release manifest, fetched anew from the delivery endpoint on every call.

#include <chrono>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "common/error.hpp"
#include "common/manifest.hpp"
#include "launcher/game/cdn_token.hpp"
#include "launcher/dispatch/app.hpp"
#include "launcher/game/paths.hpp"
#include "launcher/http/engine.hpp"

namespace velmar::game {

// Bounds on the two requests, so that a silent endpoint cannot hold an install lock for ever.
struct ManifestFetchOptions {
    std::chrono::milliseconds connect_timeout{10'000};
    // Less than a byte a second for 30 s ends the request.
    http::RateWatch watch{std::chrono::seconds(30), 1};
    // The public key (64 hex digits) the manifest is checked with; none: the built-in one.
    std::optional<std::string> public_key;
};

// The manifest, then its ".sig", checked over the exact bytes before the manifest is parsed. Error texts
// name the URLs without the token query.
asio::awaitable<Result<Manifest>> fetch_remote_manifest(http::Engine& engine, std::optional<CdnToken> token, Channel channel,
                                                        ManifestFetchOptions options = {});
// The same on the App's engine, checked with the App's manifest key.
asio::awaitable<Result<Manifest>> fetch_remote_manifest(App app, std::optional<CdnToken> token, Channel channel);

}  // namespace velmar::game
