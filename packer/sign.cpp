/*
 * Reads an Ed25519 seed from a hex text file and signs messages with the key pair derived from it.
 * Loading goes from file text through trimming and hex decoding to the 32-byte seed, and each
 * stage reports its failure as an error with context. The buffers that held the decoded seed are
 * overwritten once the key pair exists, and a key wipes its secret half when it is destroyed or
 * moved from.
 */
#include "packer/sign.hpp"

#include <sodium.h>

#include <cstdio>

#include "common/hash.hpp"
#include "packer/fsio.hpp"
#include "packer/text.hpp"

namespace kitpress {

namespace {

// The offending character as text: the whole UTF-8 sequence when it starts one.
std::string quoted_char(std::string_view text, std::size_t at) {
    std::size_t len = 1;
    auto b = static_cast<unsigned char>(text[at]);
    if (b >= 0xc0) {
        // The lead byte announces the length: 0xc3 gives 2, 0xe2 gives 3, 0xf0 gives 4.
        len = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : 2;
        // A sequence that is cut short or malformed falls back to its first byte, which is then
        // shown escaped.
        if (at + len > text.size() || !is_valid_utf8(text.substr(at, len))) len = 1;
    }
    std::string c(text.substr(at, len));
    // Control and non-ASCII single bytes are escaped to keep the message printable: a tab becomes
    // '\x09'.
    if (len == 1 && (b < 0x20 || b >= 0x7f)) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\x%02x", b);
        c = buf;
    }
    return "'" + c + "'";
}

}  // namespace

SigningKey::SigningKey(const std::array<std::uint8_t, 32>& seed) {
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // a failure.
    if (sodium_init() < 0) std::abort();
    crypto_sign_seed_keypair(public_.data(), secret_.data(), seed.data());
}

SigningKey::~SigningKey() { sodium_memzero(secret_.data(), secret_.size()); }

// Moving an array copies it, so the source must be wiped explicitly or the secret would exist
// twice.
SigningKey::SigningKey(SigningKey&& other) noexcept : secret_(other.secret_), public_(other.public_) {
    sodium_memzero(other.secret_.data(), other.secret_.size());
}

SigningKey& SigningKey::operator=(SigningKey&& other) noexcept {
    // Without this test a self-move would wipe the key it had just assigned.
    if (this != &other) {
        secret_ = other.secret_;
        public_ = other.public_;
        sodium_memzero(other.secret_.data(), other.secret_.size());
    }
    return *this;
}

std::string SigningKey::sign_hex(std::span<const std::uint8_t> message) const {
    std::array<std::uint8_t, crypto_sign_BYTES> sig{};
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_.data());
    return velmar::to_hex(sig);
}

velmar::Result<std::vector<std::uint8_t>> decode_hex(std::string_view text) {
    auto decoded = velmar::decode_hex(text);
    if (!decoded.fault) return std::move(decoded.bytes);
    if (decoded.fault->odd_length) return velmar::Error("Odd number of digits");
    // The position counts within the text given here, which for a key file is the text after
    // trimming.
    const std::size_t at = decoded.fault->position;
    return velmar::Error("Invalid character " + quoted_char(text, at) + " at position " + std::to_string(at));
}

velmar::Result<SigningKey> parse_sign_key(std::string_view text) {
    auto decoded = decode_hex(trim_unicode_space(text));
    if (!decoded.ok()) return std::move(decoded).error().context("sign key is not valid hex");
    auto bytes = std::move(decoded).value();
    if (bytes.size() != 32) {
        sodium_memzero(bytes.data(), bytes.size());
        return velmar::Error("sign key must be 32 bytes (64 hex chars)");
    }
    std::array<std::uint8_t, 32> seed{};
    std::copy(bytes.begin(), bytes.end(), seed.begin());
    // The seed now lives in its own array, so the heap copy is cleared before the vector releases
    // it.
    sodium_memzero(bytes.data(), bytes.size());
    SigningKey key(seed);
    sodium_memzero(seed.data(), seed.size());
    return key;
}

velmar::Result<SigningKey> load_sign_key(const std::filesystem::path& path) {
    auto text = read_whole_file(path);
    if (!text.ok()) return std::move(text).error().context("reading sign key " + path.string());
    if (!is_valid_utf8(*text)) {
        sodium_memzero(text->data(), text->size());
        return velmar::Error("stream did not contain valid UTF-8").context("reading sign key " + path.string());
    }
    auto key = parse_sign_key(*text);
    // Runs whether or not parsing succeeded, since the text may hold the key's digits either way.
    sodium_memzero(text->data(), text->size());
    return key;
}

}  // namespace kitpress
