#include "launcher/game/download_manifest.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "launcher/game/download_client.hpp"
#include "launcher/game/signature.hpp"

namespace velmar::game {

namespace {

// The signature body as text: each byte that starts no well-formed sequence becomes U+FFFD on its own
// (unlike utf8_lossy, which replaces a whole invalid prefix once), as the check's error texts count them.
std::string signature_text_of(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0, bad = 0; i < in.size();) {
        if (std::size_t n = utf8_sequence_at(in, i, bad); n != 0) {
            out.append(in.substr(i, n));
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

asio::awaitable<Result<std::string>> get_file(const DownloadClient& client, const std::string& url, const std::string& shown) {
    bool no_reply = false;
    GetOptions opts;
    opts.no_reply = &no_reply;
    auto op = client.get(url, shown, opts);
    auto body = co_await std::move(op);
    if (!body.ok() && no_reply) co_return std::move(body).error().context(fmt::format("GET {}", shown));
    co_return body;
}

Status verify_release_signature(const std::optional<std::string>& key, std::string_view manifest_bytes,
                                std::string_view signature_text) {
    if (key) return verify_manifest_signature_with_key(*key, manifest_bytes, signature_text);
    return verify_manifest_signature(manifest_bytes, signature_text);
}

}  // namespace

asio::awaitable<Result<Manifest>> fetch_remote_manifest(http::Engine& engine, std::optional<CdnToken> token, Channel channel,
                                                        ManifestFetchOptions options) {
    const std::string manifest_shown = manifest_url(channel);
    const std::string sig_shown = fmt::format("{}.sig", manifest_shown);
    const std::string manifest_req = token ? append_cdn_token(manifest_shown, *token) : manifest_shown;
    const std::string sig_req = token ? append_cdn_token(sig_shown, *token) : sig_shown;

    DownloadClientOptions client_options;
    client_options.connect_timeout = options.connect_timeout;
    client_options.watch = options.watch;
    const DownloadClient client(engine, client_options);

    auto first = get_file(client, manifest_req, manifest_shown);
    auto bytes = co_await std::move(first);
    if (!bytes.ok()) co_return Result<Manifest>(std::move(bytes).error());
    auto second = get_file(client, sig_req, sig_shown);
    auto sig_bytes = co_await std::move(second);
    if (!sig_bytes.ok()) co_return Result<Manifest>(std::move(sig_bytes).error());
    const std::string sig_text = signature_text_of(*sig_bytes);

    if (auto verified = verify_release_signature(options.public_key, *bytes, trim_unicode_space(sig_text)); !verified.ok())
        co_return Result<Manifest>(std::move(verified).error());
    // Read from the text it owns, which gives its pages back as the records are made: a release's text
    // and its records are never resident whole at once.
    auto manifest = parse_manifest_json_owned(std::move(*bytes));
    if (!manifest.ok()) co_return Result<Manifest>(std::move(manifest).error().context("manifest JSON parse failed"));
    co_return manifest;
}

asio::awaitable<Result<Manifest>> fetch_remote_manifest(App app, std::optional<CdnToken> token, Channel channel) {
    ManifestFetchOptions options;
    options.public_key = app.services.manifest_public_key;
    // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
    auto fetch = fetch_remote_manifest(*app.http, std::move(token), channel, std::move(options));
    co_return co_await std::move(fetch);
}

}  // namespace velmar::game
