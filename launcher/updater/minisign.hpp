#pragma once
// Verification of minisign signatures (Ed25519, legacy "Ed" over the raw bytes or pre-hashed "ED"
// over their BLAKE2b-512 hash), including the global signature over the trusted comment.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace velmar::updater {

inline constexpr const char* kSignatureMismatch = "The signature verification failed";
inline constexpr const char* kWrongKey = "The signature was created with a different key than the one provided";

struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
    bool prehashed = false;
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

// Standard base64 (padding optional, white space at its ends) to bytes; only the base64 alphabet.
Result<std::string> decode_base64(std::string_view text);

// The text of a public-key file (comment line, key line), or just the key line.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text);
// The text of a signature file: untrusted comment, signature, trusted comment, global signature.
Result<MinisignSignature> parse_minisign_signature(std::string_view file_text);

Status minisign_verify(const MinisignPublicKey& key, const MinisignSignature& sig, std::span<const std::uint8_t> data);

// What the updater is given: both the key and the signature as base64 of their files' text.
Status verify_update_signature(std::string_view pubkey_b64, std::string_view signature_b64,
                               std::span<const std::uint8_t> data);

}  // namespace velmar::updater
