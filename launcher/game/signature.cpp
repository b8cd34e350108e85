/*
 * Checks a detached Ed25519 signature over a manifest's raw bytes with libsodium, taking key and
 * signature as hex text. Control runs through a chain of early returns: the key is decoded,
 * measured and tested as a curve point before the signature is decoded and measured, and the
 * cryptographic check comes last. The library is initialised once, on the way to its first use.
 */
#include "launcher/game/signature.hpp"

#include <sodium.h>

#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "common/text.hpp"

#ifndef VELMAR_MANIFEST_PUBLIC_KEY
#error "VELMAR_MANIFEST_PUBLIC_KEY must be defined by the build"
#endif

namespace velmar::game {

// The extern declaration in the header gives this const external linkage; a const defined without
// it would be private to this translation unit.
const std::string_view MANIFEST_PUBKEY_HEX = VELMAR_MANIFEST_PUBLIC_KEY;

namespace {

// The hex decoder's fault in this check's words: the offending byte as a character when printable.
Result<std::vector<std::uint8_t>> decode_hex_text(std::string_view text) {
    auto decoded = decode_hex(text);
    if (!decoded.fault) return std::move(decoded.bytes);
    // Tested first because this fault has no offending byte to quote; the lines below index the
    // text with the fault's position.
    if (decoded.fault->odd_length) return Error("odd number of digits");
    const std::size_t i = decoded.fault->position;
    const auto c = static_cast<unsigned char>(text[i]);
    std::string shown = (c >= 0x20 && c < 0x7f) ? fmt::format("'{}'", static_cast<char>(c)) : fmt::format("0x{:02x}", c);
    return Error(fmt::format("invalid character {} at position {}", shown, i));
}

bool sodium_ready() {
    // sodium_init returns 0 on first success and 1 when already initialised, so both pass. The
    // static keeps the first answer, failure included, for the life of the process.
    static const bool ok = sodium_init() >= 0;
    return ok;
}

}  // namespace

Status verify_manifest_signature_with_key(std::string_view pubkey_hex, std::string_view manifest_bytes,
                                          std::string_view signature_text) {
    auto key = decode_hex_text(pubkey_hex);
    if (!key.ok()) return std::move(key).error().context("MANIFEST_PUBKEY_HEX is not valid hex");
    if (key->size() != crypto_sign_PUBLICKEYBYTES) return Error("public key must be 32 bytes");
    if (!sodium_ready()) return Error("Ed25519 verifier could not be initialised");
    if (crypto_core_ed25519_is_valid_point(key->data()) != 1)
        return Error("invalid Ed25519 public key: not a valid curve point of the main subgroup");

    auto sig = decode_hex_text(signature_text);
    if (!sig.ok()) return std::move(sig).error().context("signature is not valid hex");
    // libsodium takes bare pointers and reads fixed lengths, so both sizes must be settled before
    // the call below: 128 digits give 64 bytes.
    if (sig->size() != crypto_sign_BYTES) return Error("signature must be 64 bytes");

    // Refuses a non-canonical S and checks [S]B = R + [k]A over the exact bytes.
    if (crypto_sign_verify_detached(sig->data(), reinterpret_cast<const unsigned char*>(manifest_bytes.data()),
                                    manifest_bytes.size(), key->data()) != 0) {
        return Error("signature does not match the manifest bytes and the public key")
            .context("manifest signature verify failed");
    }
    return {};
}

Status verify_manifest_signature(std::string_view manifest_bytes, std::string_view signature_text) {
    return verify_manifest_signature_with_key(MANIFEST_PUBKEY_HEX, manifest_bytes, signature_text);
}

}  // namespace velmar::game
