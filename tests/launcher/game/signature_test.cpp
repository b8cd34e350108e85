/*
 * Checks the Ed25519 signature test applied to a manifest's raw bytes, with key and signature
 * given as hex text. The checks run in a fixed order, key first, then the signature's hex form,
 * its length and last the signature itself, and the expected messages show which step stopped.
 * Most tests pass in published keys and signatures, so they do not depend on the key built into
 * the launcher. The last one signs with a development seed to cover that built-in key, and skips
 * itself when the build uses another.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include <string>

#include "common/hash.hpp"
#include "common/manifest.hpp"
#include "launcher/game/signature.hpp"
#include "tests/support/foundation_fixtures.hpp"

namespace {

using velmar::game::verify_manifest_signature_with_key;

// RFC 8032, section 7.1, tests 2 and 3.
const std::string kKey2 = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
const std::string kMsg2 = "\x72";
// 128 digits: the first 64 are the point R, the last 64 the scalar S.
const std::string kSig2 =
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
    "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00";
const std::string kKey3 = "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025";
const std::string kMsg3 = "\xaf\x82";
const std::string kSig3 =
    "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
    "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a";

// The cast to unsigned char is needed because toupper is undefined for negative values other than
// EOF.
std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// S replaced by S + L: the same scalar, not reduced.
std::string with_s_plus_l(const std::string& sig_hex) {
    // Least significant byte first, the order in which S is stored, so the loop below can add from
    // index 0 upwards.
    static const unsigned char kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                         0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                         0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    unsigned char s[32];
    // S starts at digit 64, two digits to a byte: byte 0 is digits 64 and 65.
    for (int i = 0; i < 32; ++i) s[i] = static_cast<unsigned char>(std::stoi(sig_hex.substr(64 + 2 * i, 2), nullptr, 16));
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
        // At most 255 + 255 + 1 = 511, so the low byte is the digit and v >> 8 is a carry of 0 or
        // 1.
        unsigned v = s[i] + kL[i] + carry;
        s[i] = static_cast<unsigned char>(v);
        carry = v >> 8;
    }
    // No carry is lost: the last byte of S in kSig2 is 00, so the sum ends in 0x10. R is left as
    // it was. Ed25519 requires S to be below L, so this second spelling of the same scalar must be
    // refused.
    return sig_hex.substr(0, 64) + velmar::to_hex(std::span<const std::uint8_t>(s, 32));
}

struct Case {
    const char* name;
    std::string message;
    std::string signature;
    std::string error;  // outermost text; empty for success
};

TEST(ManifestSignature, Steps) {
    // Hex form is judged before length. 127 digits cannot form whole bytes and fail as hex, while
    // 130 digits and the empty text are valid hex of 65 and 0 bytes and fail on length. "0x" with
    // 126 digits has the right length, so the letter x is what stops it.
    const Case cases[] = {
        {"valid", kMsg2, kSig2, ""},
        {"valid, upper-case digits", kMsg2, upper(kSig2), ""},
        {"line feed left on", kMsg2, kSig2 + "\n", "signature is not valid hex"},
        {"127 digits", kMsg2, kSig2.substr(0, 127), "signature is not valid hex"},
        {"hex prefix", kMsg2, "0x" + kSig2.substr(0, 126), "signature is not valid hex"},
        {"130 digits", kMsg2, kSig2 + "00", "signature must be 64 bytes"},
        {"empty", kMsg2, "", "signature must be 64 bytes"},
        {"message changed", "\x73", kSig2, "manifest signature verify failed"},
        {"message with a final newline", kMsg2 + "\n", kSig2, "manifest signature verify failed"},
        {"S + L", kMsg2, with_s_plus_l(kSig2), "manifest signature verify failed"},
        {"another key's signature", kMsg3, kSig3, "manifest signature verify failed"},
    };
    for (const auto& c : cases) {
        // Key 2 is used for every row, so the valid signature of test 3 fails here for its key
        // alone.
        auto st = verify_manifest_signature_with_key(kKey2, c.message, c.signature);
        if (c.error.empty()) {
            // The streamed text is evaluated only when the check fails, so error() is not called
            // on a success.
            EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().full();
        } else {
            ASSERT_FALSE(st.ok()) << c.name;
            EXPECT_EQ(st.error().message(), c.error) << c.name << ": " << st.error().full();
        }
    }
    // The same signature of test 3 passes under its own key.
    EXPECT_TRUE(verify_manifest_signature_with_key(kKey3, kMsg3, kSig3).ok());
}

TEST(ManifestSignature, CausesNameTheFault) {
    auto odd = verify_manifest_signature_with_key(kKey2, kMsg2, kSig2.substr(0, 127));
    ASSERT_FALSE(odd.ok());
    // Two links: the outer message and the decoder's reason beneath it.
    EXPECT_EQ(odd.error().chain().size(), 2u);
    auto bad_char = verify_manifest_signature_with_key(kKey2, kMsg2, "0x" + kSig2.substr(0, 126));
    ASSERT_FALSE(bad_char.ok());
    // full() joins the chain with ": ". Positions count from 0: the "0" is a valid digit, so the
    // fault is at 1.
    EXPECT_EQ(bad_char.error().full(), "signature is not valid hex: invalid character 'x' at position 1");
}

TEST(ManifestSignature, KeyChecksComeFirst) {
    struct KeyCase {
        const char* name;
        std::string key;
        std::string error;
    };
    // "zz" keeps the length at 64, so only the digits are wrong. Dropping one digit leaves an odd
    // 63; dropping two leaves 62 valid digits, which is 31 bytes.
    const KeyCase cases[] = {
        {"not hex", "zz" + kKey2.substr(2), "MANIFEST_PUBKEY_HEX is not valid hex"},
        {"odd length", kKey2.substr(1), "MANIFEST_PUBKEY_HEX is not valid hex"},
        {"31 bytes", kKey2.substr(2), "public key must be 32 bytes"},
    };
    for (const auto& c : cases) {
        // A broken signature too: the key's fault is the one reported.
        auto st = verify_manifest_signature_with_key(c.key, kMsg2, "x");
        ASSERT_FALSE(st.ok()) << c.name;
        EXPECT_EQ(st.error().message(), c.error) << c.name;
    }
    // Not a curve point: the verifier's own text, none of this check's texts.
    std::string off_curve = "02" + std::string(62, '0');
    // The key is 32 bytes of valid hex and the signature is well formed, so both pass the form
    // checks and the fault shows up only when the key is used.
    auto st = verify_manifest_signature_with_key(off_curve, kMsg2, kSig2);
    ASSERT_FALSE(st.ok());
    for (const char* ours : {"MANIFEST_PUBKEY_HEX is not valid hex", "public key must be 32 bytes",
                             "signature is not valid hex", "manifest signature verify failed"})
        EXPECT_NE(st.error().message(), ours);
    EXPECT_EQ(st.error().chain().size(), 1u);
}

// Built from the source folder set at compile time, so the test runs from any working directory.
std::string read_fixture(const std::string& name) {
    return velmar::testing::read_file(std::string(VELMAR_SOURCE_DIR) + "/tests/launcher/game/fixtures/" + name);
}

TEST(ManifestSignature, BuiltInKeyAcceptsTheDevelopmentSeed) {
    // sodium_init returns 1 when the library is already set up, so anything from 0 upwards is
    // success.
    ASSERT_GE(sodium_init(), 0);
    std::string seed_hex = read_fixture("dev-manifest-signing.key");
    // Exact, so a line feed at the end of the fixture fails here. The loop below reads 64 digits
    // and needs them present.
    ASSERT_EQ(seed_hex.size(), 64u);
    unsigned char seed[32], pk[32], sk[64], sig[64];
    for (int i = 0; i < 32; ++i) seed[i] = static_cast<unsigned char>(std::stoi(seed_hex.substr(2 * i, 2), nullptr, 16));
    // The same seed gives the same key pair every time, which is what allows the comparison with
    // the built-in key.
    crypto_sign_seed_keypair(pk, sk, seed);
    if (velmar::to_hex(std::span<const std::uint8_t>(pk, 32)) != velmar::game::MANIFEST_PUBKEY_HEX)
        GTEST_SKIP() << "built with another manifest key";

    // Signed but not JSON: the signature passes, the parse is what fails.
    const std::string manifest = "{not json";
    // The length output may be null, since an Ed25519 signature has a fixed size of 64 bytes.
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size(), sk);
    std::string sig_hex = velmar::to_hex(std::span<const std::uint8_t>(sig, 64));
    EXPECT_TRUE(velmar::game::verify_manifest_signature(manifest, sig_hex).ok());
    EXPECT_FALSE(velmar::parse_manifest_json(manifest).ok());
    // A space added at the end changes the signed bytes, even though JSON ignores it there.
    EXPECT_FALSE(velmar::game::verify_manifest_signature(manifest + " ", sig_hex).ok());
}

}  // namespace
