#include "common/text.hpp"
#include "launcher/game/signature.hpp"

#include <sodium.h>

#include <cstdint>
#include <vector>

#include <fmt/format.h>

#ifndef VELMAR_MANIFEST_PUBLIC_KEY
#error "VELMAR_MANIFEST_PUBLIC_KEY must be defined by the build"
#endif

namespace velmar::game {

const std::string_view MANIFEST_PUBKEY_HEX = VELMAR_MANIFEST_PUBLIC_KEY;

namespace {

// Digits of either case; the odd-length test comes before any character is looked at.
Result<std::vector<std::uint8_t>> decode_hex(std::string_view text) {
    if (text.size() % 2 != 0) return Error("odd number of digits");
    std::vector<std::uint8_t> out(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); ++i) {
        int v = hex_digit_value(text[i]);
        if (v < 0) {
            unsigned char c = static_cast<unsigned char>(text[i]);
            std::string shown = (c >= 0x20 && c < 0x7f) ? fmt::format("'{}'", static_cast<char>(c)) : fmt::format("0x{:02x}", c);
            return Error(fmt::format("invalid character {} at position {}", shown, i));
        }
        if (i % 2 == 0) out[i / 2] = static_cast<std::uint8_t>(v << 4);
        else out[i / 2] |= static_cast<std::uint8_t>(v);
    }
    return out;
}

bool sodium_ready() {
    static const bool ok = sodium_init() >= 0;
    return ok;
}

}  // namespace

Status verify_manifest_signature_with_key(std::string_view pubkey_hex, std::string_view manifest_bytes,
                                          std::string_view signature_text) {
    auto key = decode_hex(pubkey_hex);
    if (!key.ok()) return std::move(key).error().context("MANIFEST_PUBKEY_HEX is not valid hex");
    if (key->size() != crypto_sign_PUBLICKEYBYTES) return Error("public key must be 32 bytes");
    if (!sodium_ready()) return Error("Ed25519 verifier could not be initialised");
    if (crypto_core_ed25519_is_valid_point(key->data()) != 1)
        return Error("invalid Ed25519 public key: not a valid curve point of the main subgroup");

    auto sig = decode_hex(signature_text);
    if (!sig.ok()) return std::move(sig).error().context("signature is not valid hex");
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

std::string_view trim_unicode_whitespace(std::string_view text) {
    // Length of the white-space character at `i`, or 0. Covers every Unicode White_Space code point.
    auto ws_at = [&](std::size_t i) -> std::size_t {
        auto b = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u; };
        unsigned c = b(0);
        if ((c >= 0x09 && c <= 0x0d) || c == 0x20) return 1;
        if (c == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
        if (c == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;  // U+1680
        if (c == 0xe2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8a) || b(2) == 0xa8 || b(2) == 0xa9 || b(2) == 0xaf))
            return 3;                                               // U+2000..200A, U+2028, U+2029, U+202F
        if (c == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;  // U+205F
        if (c == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
        return 0;
    };
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t n = ws_at(start);
        if (n == 0) break;
        start += n;
    }
    std::size_t end = text.size();
    while (end > start) {
        // Step back over one character: find its first byte.
        std::size_t s = end - 1;
        while (s > start && (static_cast<unsigned char>(text[s]) & 0xc0) == 0x80) --s;
        std::size_t n = ws_at(s);
        if (n == 0 || s + n != end) break;
        end = s;
    }
    return text.substr(start, end - start);
}

}  // namespace velmar::game
