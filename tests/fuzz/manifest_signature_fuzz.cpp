// The release manifest's signature check: the key and signature texts read as hex, then Ed25519 over
// the manifest's exact bytes. Any texts end in the error a plain reading here predicts, word for word;
// a manifest signed here with a key made from the input verifies, and fails once a bit of it changes.
#include <sodium.h>

#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "launcher/game/signature.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using velmar::fuzz::broken;

int digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The bytes of a hex text, or the check's words for why it is none.
std::variant<std::vector<unsigned char>, std::string> hex(std::string_view text) {
    if (text.size() % 2) return std::string("odd number of digits");
    std::vector<unsigned char> out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (digit(text[i]) < 0) {
            const auto c = static_cast<unsigned char>(text[i]);
            return c >= 0x20 && c < 0x7f ? fmt::format("invalid character '{}' at position {}", text[i], i)
                                         : fmt::format("invalid character 0x{:02x} at position {}", c, i);
        }
        if (i % 2) out.push_back(static_cast<unsigned char>(digit(text[i - 1]) * 16 + digit(text[i])));
    }
    return out;
}

// The full error text the check gives, or "" when it passes.
std::string predicted(std::string_view key_text, std::string_view manifest, std::string_view sig_text) {
    auto key = hex(key_text);
    if (auto* why = std::get_if<std::string>(&key)) return "MANIFEST_PUBKEY_HEX is not valid hex: " + *why;
    const auto& k = std::get<0>(key);
    if (k.size() != crypto_sign_PUBLICKEYBYTES) return "public key must be 32 bytes";
    if (crypto_core_ed25519_is_valid_point(k.data()) != 1)
        return "invalid Ed25519 public key: not a valid curve point of the main subgroup";
    auto sig = hex(sig_text);
    if (auto* why = std::get_if<std::string>(&sig)) return "signature is not valid hex: " + *why;
    const auto& s = std::get<0>(sig);
    if (s.size() != crypto_sign_BYTES) return "signature must be 64 bytes";
    if (crypto_sign_verify_detached(s.data(), reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size(),
                                    k.data()) != 0)
        return "manifest signature verify failed: signature does not match the manifest bytes and the public key";
    return "";
}

std::string outcome(const velmar::Status& st) { return st.ok() ? "" : st.error().full(); }

// Hex digits of the bytes, each letter in the case the next bit of `cases` picks.
std::string to_hex(const unsigned char* bytes, std::size_t n, velmar::fuzz::Input& cases) {
    std::string out;
    std::uint8_t bits = 0;
    for (std::size_t i = 0; i < 2 * n; ++i) {
        if (i % 8 == 0) bits = cases.byte();
        const int d = (bytes[i / 2] >> (i % 2 ? 0 : 4)) & 0xF;
        out += "0123456789abcdef"[d];
        if (d >= 10 && (bits >> (i % 8) & 1)) out.back() = static_cast<char>(out.back() - 'a' + 'A');
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (sodium_init() < 0) broken("libsodium does not start");
    velmar::fuzz::Input in(data, size);
    if (in.byte() % 2 == 0) {
        // Any texts: key, line feed, signature, line feed, manifest.
        const auto key = in.until('\n');
        const auto sig = in.until('\n');
        const auto manifest = in.rest();
        const std::string got = outcome(velmar::game::verify_manifest_signature_with_key(key, manifest, sig));
        if (got != predicted(key, manifest, sig)) broken("another outcome", got);
        (void)velmar::game::verify_manifest_signature(manifest, sig);
        return 0;
    }
    // A key from a 32-byte seed, the case of every hex letter, then the manifest.
    unsigned char seed[crypto_sign_SEEDBYTES] = {};
    for (auto& b : seed) b = in.byte();
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(pk, sk, seed);
    const std::string key_text = to_hex(pk, sizeof pk, in);
    const std::uint32_t flip = in.number<std::uint32_t>();
    std::string manifest(in.rest());
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size(), sk);
    velmar::fuzz::Input no_cases(nullptr, 0);
    const std::string sig_text = to_hex(sig, sizeof sig, no_cases);
    if (auto st = velmar::game::verify_manifest_signature_with_key(key_text, manifest, sig_text); !st.ok())
        broken("a signed manifest is refused", st.error().full());
    // One bit changed in the manifest or in the signature.
    std::string sig_changed = sig_text;
    if (!manifest.empty() && flip % 2) {
        manifest[(flip >> 1) / 8 % manifest.size()] ^= static_cast<char>(1 << ((flip >> 1) % 8));
    } else {
        const std::size_t at = (flip >> 1) % sig_changed.size();
        sig_changed[at] = sig_changed[at] == '0' ? '1' : '0';
    }
    const std::string got = outcome(velmar::game::verify_manifest_signature_with_key(key_text, manifest, sig_changed));
    if (got != "manifest signature verify failed: signature does not match the manifest bytes and the public key")
        broken("a changed manifest or signature is not refused as a mismatch", got);
    return 0;
}
