#pragma once
// The release signing key (a 32-byte Ed25519 seed as 64 hex digits) and detached signatures.

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace kitpress {

class SigningKey {
public:
    SigningKey() = default;
    explicit SigningKey(const std::array<std::uint8_t, 32>& seed);
    ~SigningKey();
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;
    SigningKey(SigningKey&& other) noexcept;
    SigningKey& operator=(SigningKey&& other) noexcept;

    const std::array<std::uint8_t, 32>& public_key() const { return public_; }
    // Pure Ed25519 over the exact bytes: 128 lowercase hex digits.
    std::string sign_hex(std::span<const std::uint8_t> message) const;

private:
    std::array<std::uint8_t, 64> secret_{};
    std::array<std::uint8_t, 32> public_{};
};

// Hex decoding of either case; errors: "Odd number of digits", "Invalid character 'x' at position n".
velmar::Result<std::vector<std::uint8_t>> decode_hex(std::string_view text);

// Parses the key file's text (white space around the digits is allowed).
velmar::Result<SigningKey> parse_sign_key(std::string_view text);
// Reads and parses the key file; read failures are under "reading sign key {path}".
velmar::Result<SigningKey> load_sign_key(const std::filesystem::path& path);

}  // namespace kitpress
