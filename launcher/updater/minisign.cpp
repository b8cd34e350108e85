/*
 * Checks that data was signed with the private half of a given key. verify_update_signature strips
 * the outer base64 from both inputs, the two parsers split the texts into lines and cut the
 * decoded lines into fixed fields, and minisign_verify compares the key ids and then checks two
 * signatures. The parsers copy what they keep, so their results do not refer to the decoded text.
 * The first failing step ends the run with its error.
 */
#include "launcher/updater/minisign.hpp"

#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "common/base64.hpp"
#include "common/text.hpp"

namespace velmar::updater {

namespace {

// Blank lines inside the text are kept, so the parsers can rely on line positions, but a final
// line break adds no empty line: "a\r\n\nb\n" gives "a", "" and "b". The views point into the
// caller's text, which must outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

bool init_sodium() {
    // sodium_init returns 1 when the library was already initialised, so only a negative value is
    // a failure. The outcome is kept for later calls.
    static const bool ok = sodium_init() >= 0;
    return ok;
}

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
    text = trim_ascii(text, " \t\r\n");
    // The qualified name is needed, as this function hides the shared decoder of the same name.
    auto out = velmar::decode_base64(text, Base64Padding::optional);
    if (!out) return Error("invalid base64");
    return std::move(*out);
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text) {
    auto lines = lines_of(file_text);
    std::string_view key_line;
    if (lines.size() >= 2 && lines[0].starts_with("untrusted comment:"))
        key_line = lines[1];
    else if (!lines.empty())
        key_line = lines[0];
    auto raw = decode_base64(key_line);
    // The 42 bytes are 2 of algorithm, 8 of key id and 32 of key. An empty text leaves key_line
    // empty and is refused here too.
    if (!raw || raw->size() != 42) return Error("invalid minisign public key");
    if (raw->compare(0, 2, "Ed") != 0) return Error("unsupported minisign key algorithm");
    MinisignPublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view file_text) {
    auto lines = lines_of(file_text);
    if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:"))
        return Error("invalid minisign signature: expected four lines");
    constexpr std::string_view kTrusted = "trusted comment: ";
    if (!lines[2].starts_with(kTrusted)) return Error("invalid minisign signature: missing trusted comment");
    auto sig = decode_base64(lines[1]);
    // 2 bytes of algorithm, 8 of key id and 64 of signature make 74; the copies below rely on this
    // size.
    if (!sig || sig->size() != 74) return Error("invalid minisign signature");
    auto global = decode_base64(lines[3]);
    if (!global || global->size() != 64) return Error("invalid minisign signature: bad global signature");
    MinisignSignature out;
    if (sig->compare(0, 2, "ED") == 0)
        out.prehashed = true;
    else if (sig->compare(0, 2, "Ed") == 0)
        out.prehashed = false;
    else
        return Error("unsupported minisign signature algorithm");
    std::memcpy(out.key_id.data(), sig->data() + 2, 8);
    std::memcpy(out.signature.data(), sig->data() + 10, 64);
    // Only the text after the prefix is kept, because that is what the global signature covers.
    out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    std::memcpy(out.global_signature.data(), global->data(), 64);
    return out;
}

Status minisign_verify(const MinisignPublicKey& key, const MinisignSignature& sig, std::span<const std::uint8_t> data) {
    if (!init_sodium()) return Error("crypto library failed to initialise");
    // Comparing the ids only gives a wrong key its own error text; the proof lies in the
    // signatures below.
    if (key.key_id != sig.key_id) return Error(kWrongKey);

    int rc;
    if (sig.prehashed) {
        unsigned char digest[crypto_generichash_BYTES_MAX];
        crypto_generichash(digest, sizeof digest, data.data(), data.size(), nullptr, 0);
        rc = crypto_sign_verify_detached(sig.signature.data(), digest, sizeof digest, key.key.data());
    } else {
        rc = crypto_sign_verify_detached(sig.signature.data(), data.data(), data.size(), key.key.data());
    }
    if (rc != 0) return Error(kSignatureMismatch);

    // The trusted comment is bound to the signature by a second signature over both.
    std::vector<unsigned char> global(sig.signature.begin(), sig.signature.end());
    // The signed message is the 64 signature bytes followed by the comment: a 10-byte comment
    // gives 74 bytes.
    global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
    if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), key.key.data()) != 0)
        return Error(kSignatureMismatch);
    return {};
}

Status verify_update_signature(std::string_view pubkey_b64, std::string_view signature_b64,
                               std::span<const std::uint8_t> data) {
    auto key_text = decode_base64(pubkey_b64);
    if (!key_text) return Error("invalid updater public key: not base64");
    auto key = parse_minisign_public_key(*key_text);
    if (!key) return std::move(key).error();
    auto sig_text = decode_base64(signature_b64);
    if (!sig_text) return Error("invalid minisign signature: not base64");
    auto sig = parse_minisign_signature(*sig_text);
    if (!sig) return std::move(sig).error();
    return minisign_verify(*key, *sig, data);
}

}  // namespace velmar::updater
