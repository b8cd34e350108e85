#pragma once
// The updater's requests on the HTTP engine, apart from the website client: GET with the updater's
// headers and trust, a connect time-out, a stall limit, a body-size cap and a per-chunk callback.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "common/error.hpp"
#include "launcher/http/engine.hpp"

namespace velmar::updater {

struct FetchLimits {
    std::chrono::milliseconds connect_timeout{30'000};
    // A transfer that moves less than one byte per second for this long is abandoned.
    std::chrono::seconds stall_timeout{60};
    // 0: no cap. A larger announced Content-Length is refused before the body is read; the body of a
    // status outside 200-299 is cut at the cap instead, the status kept.
    std::uint64_t max_body = 0;
};

struct FetchRequest {
    std::string url;
    std::string accept;
    std::string user_agent;
    std::optional<std::string> ca_file;  // trusted CA bundle instead of the system's
    // PEM certificates trusted on top of the bundle in force (the system's, or ca_file).
    std::optional<std::string> extra_ca_pem;
    FetchLimits limits;
    // Called for every chunk of a 2xx body: its length and the announced size, if any.
    std::function<void(std::size_t, std::optional<std::uint64_t>)> on_chunk;
    // What the body is, for the refusal of one over the cap.
    std::string body_name = "update package";
};

struct FetchResponse {
    long status = 0;
    // "Not Found": the standard phrase of a known code, else the server's own as the engine bounds it.
    std::string reason;
    std::optional<std::uint64_t> content_length;
    std::string body;
};

asio::awaitable<Result<FetchResponse>> fetch(http::Engine& engine, FetchRequest request);

// The certificate authorities of the updater's requests on the engine: with an extra authority, one
// in-memory bundle of the file in force (the named one, else the engine's, else the system's) and that
// authority; without one, the named file, else what every request of the engine trusts.
Result<std::shared_ptr<const http::Trust>> updater_trust(const http::Engine& engine, const std::optional<std::string>& ca_file,
                                                         const std::optional<std::string>& extra_pem);

using http::ca_bundle_with;

// The standard reason phrase of a status code ("" for unknown codes).
std::string canonical_reason(long status);

}  // namespace velmar::updater
