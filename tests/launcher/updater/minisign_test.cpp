/*
 * Verifies update signatures end to end: the fixture writes a package to disk, signs it with one
 * of two freshly made keys, and each test hands the base64 key, the base64 signature and the
 * package bytes to verify_update_signature. The tests then spoil one input at a time, so that a
 * failure can only come from that input. Where the exact message is compared, it also shows which
 * step refused: the base64 of the outer text, a line inside it, the key match or the signature
 * itself.
 */
#include <gtest/gtest.h>

#include "common/file_io.hpp"
#include "launcher/updater/minisign.hpp"
#include "tests/support/updater_fixtures.hpp"

using namespace velmar;
using namespace velmar::updater;
namespace vt = velmar::updater_testing;

namespace {

class MinisignCli : public ::testing::Test {
protected:
    void SetUp() override {
        key = vt::make_minisign_key(dir.path(), "release");
        other = vt::make_minisign_key(dir.path(), "other");
        // The package and this string must hold the same bytes, since signing reads the file while
        // verification reads the string. The text line is 24 bytes long, so offsets from 24 on
        // fall in the run of z.
        data = "the launcher executable\n" + std::string(100000, 'z');
        vt::write_file(dir.path() / "pkg", data);
    }
    // Signs the file on disk, never a changed copy of data, and returns the signature file's text
    // in base64, the form verify_update_signature takes. The comment argument becomes the trusted
    // comment, which the global signature covers.
    std::string sign(const vt::MinisignKey& k, bool legacy, const std::string& comment = "timestamp:1 file:pkg") {
        return vt::base64(vt::minisign_sign(k, dir.path() / "pkg", legacy, comment));
    }
    vt::TempDir dir;
    vt::MinisignKey key, other;
    std::string data;
};

}  // namespace

TEST_F(MinisignCli, AcceptsPrehashedAndLegacySignatures) {
    for (bool legacy : {false, true}) {
        auto sig = sign(key, legacy);
        auto parsed = parse_minisign_signature(*decode_base64(sig));
        ASSERT_TRUE(parsed.ok());
        // Both forms must verify, but the parser has to tell them apart, because a prehashed
        // signature covers a hash of the package and a legacy one the package itself.
        EXPECT_EQ(parsed->prehashed, !legacy);
        auto r = verify_update_signature(key.pubkey_b64(), sig, byte_span(data));
        EXPECT_TRUE(r.ok()) << (legacy ? "legacy: " : "prehashed: ") << r.error().full();
    }
}

TEST_F(MinisignCli, SignatureOfAnotherKeyIsNamedAsSuch) {
    // The signature is valid for this very package under its own key, so only the key mismatch can
    // refuse it, and it must not be reported as a failed verification.
    auto r = verify_update_signature(key.pubkey_b64(), sign(other, false), byte_span(data));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "The signature was created with a different key than the one provided");
}

TEST_F(MinisignCli, TamperedPackageFailsInBothForms) {
    auto tampered = data;
    // Flips one bit at offset 500, inside the run of z: 0x7A becomes 0x7B. The length stays the
    // same, so only the signature check can notice.
    tampered[500] ^= 1;
    for (bool legacy : {false, true}) {
        auto r = verify_update_signature(key.pubkey_b64(), sign(key, legacy), byte_span(tampered));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "The signature verification failed");
    }
}

TEST_F(MinisignCli, TamperedTrustedCommentOrGlobalSignatureFails) {
    auto text = *decode_base64(sign(key, false, "timestamp:1 file:pkg"));
    auto edited = text;
    // The replacement has the same 11 characters, and the package signature line is left intact.
    // Only the global signature, which covers the trusted comment, can expose the edit.
    edited.replace(edited.find("timestamp:1"), 11, "timestamp:2");
    auto r = verify_update_signature(key.pubkey_b64(), vt::base64(edited), byte_span(data));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "The signature verification failed");

    // Same key id, but the trusted comment signed by another key's global signature.
    auto foreign = *decode_base64(sign(other, false, "timestamp:1 file:pkg"));
    // Finds the last line whether or not the text ends in newlines. For "a\nbc\n", end is 3 and
    // start is 1, so the result is the two characters from index 2, "bc".
    auto last_line = [](const std::string& s) {
        auto end = s.find_last_not_of('\n');
        auto start = s.rfind('\n', end);
        return s.substr(start + 1, end - start);
    };
    auto swapped = text;
    swapped.replace(swapped.find(last_line(text)), last_line(text).size(), last_line(foreign));
    r = verify_update_signature(key.pubkey_b64(), vt::base64(swapped), byte_span(data));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "The signature verification failed");
}

TEST_F(MinisignCli, UndecodableKeyOrSignatureIsAnError) {
    auto sig = sign(key, false);
    EXPECT_FALSE(verify_update_signature("!!!", sig, byte_span(data)).ok());
    // This key text is valid base64 with the expected two lines, but its key line decodes to just
    // three bytes, too few for a key.
    EXPECT_FALSE(verify_update_signature(vt::base64("untrusted comment: x\nAAAA\n"), sig, byte_span(data)).ok());
    EXPECT_FALSE(verify_update_signature(key.pubkey_b64(), "###", byte_span(data)).ok());
    EXPECT_FALSE(verify_update_signature(key.pubkey_b64(), vt::base64("untrusted comment: x\n"), byte_span(data)).ok());
}

TEST_F(MinisignCli, ShippedKeyFormDecodes) {
    // The configured form: 152 characters of base64 of the two-line public-key file.
    auto shipped = std::string(
        "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDhCMkRCMTM4NUJDMUMwM0YKUldRL3dNRmJPTEV0aTJVMExkQjJmbjhURzdnNUxFYWdORlAvc0JZUFFZR1lOQ09PckNvem1PRkYK");
    EXPECT_EQ(shipped.size(), 152u);
    auto key_text = decode_base64(shipped);
    ASSERT_TRUE(key_text.ok());
    auto k = parse_minisign_public_key(*key_text);
    ASSERT_TRUE(k.ok());
    // The tool shows the key id byte-reversed: 8B2DB1385BC1C03F.
    EXPECT_EQ(k->key_id[0], 0x3F);
    EXPECT_EQ(k->key_id[7], 0x8B);
}

// Key and signature are read as base64 only: a byte outside the alphabet (libsodium's own decoder
// takes 0x80-0xFF as the digit "/") in place of a digit is refused, in the outer text and in each line.
TEST_F(MinisignCli, OnlyTheBase64AlphabetIsRead) {
    const std::string sig = sign(key, false);
    // Works on its own copy and keeps the length, so the refusal can only be due to the byte, not
    // to a shortened text.
    const auto high_byte_at = [](std::string text, std::size_t at) {
        text[at] = '\xFF';
        return text;
    };
    // The file's text with a digit of its n-th line (from 0) replaced.
    const auto in_line = [&](const std::string& b64, int n) {
        std::string text = *decode_base64(b64);
        std::size_t start = 0;
        for (int i = 0; i < n; ++i) start = text.find('\n', start) + 1;
        return vt::base64(high_byte_at(text, start + 10));
    };
    struct Case {
        const char* name;
        std::string key_b64, sig_b64;
        const char* error;
    } cases[] = {
        {"key text", high_byte_at(key.pubkey_b64(), 20), sig, "invalid updater public key: not base64"},
        {"signature text", key.pubkey_b64(), high_byte_at(sig, 20), "invalid minisign signature: not base64"},
        {"key line", in_line(key.pubkey_b64(), 1), sig, "invalid minisign public key"},
        {"signature line", key.pubkey_b64(), in_line(sig, 1), "invalid minisign signature"},
        {"global signature line", key.pubkey_b64(), in_line(sig, 3), "invalid minisign signature: bad global signature"},
    };
    for (const auto& c : cases) {
        auto r = verify_update_signature(c.key_b64, c.sig_b64, byte_span(data));
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().message(), c.error) << c.name;
    }

    // In place of a "/", such a byte read by libsodium would give the very same key.
    const std::string line = "RWQ/wMFbOLEti2U0LdB2fn8TG7g5LEagNFP/sBYPQYGYNCOOrCozmOFF";
    // The untouched line must parse first, or the refusal below would prove nothing. It also shows
    // that a bare key line is accepted without a comment line above it.
    ASSERT_TRUE(parse_minisign_public_key(line).ok());
    auto r = parse_minisign_public_key(high_byte_at(line, line.find('/')));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "invalid minisign public key");
}
