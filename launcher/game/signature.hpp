#pragma once
// Ed25519 check of a release manifest's exact bytes against its detached signature (128 hex digits).

#include <string_view>

#include "common/error.hpp"

namespace velmar::game {

// The public key built into this launcher (a build setting), as 64 hex digits.
extern const std::string_view MANIFEST_PUBKEY_HEX;

// Verifies with the built-in key. The caller trims the signature text first; nothing is trimmed here.
Status verify_manifest_signature(std::string_view manifest_bytes, std::string_view signature_text);

// Same check with a given key text (the built-in key goes through the same steps).
Status verify_manifest_signature_with_key(std::string_view pubkey_hex, std::string_view manifest_bytes,
                                          std::string_view signature_text);

}  // namespace velmar::game
