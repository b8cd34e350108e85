// The manifest the packer writes, its signing key and its detached signature.

#include <gtest/gtest.h>

#include <sodium.h>

#include <regex>

#include "common/hash.hpp"
#include "packer/fsio.hpp"
#include "packer/manifest.hpp"
#include "packer/sign.hpp"
#include "packer_test_util.hpp"

namespace {

using namespace packer_test;
using velmar::Platform;

// Takes the decoded value with no check for failure, so pass it only hex already known to be well
// formed, such as the public key constant or a signature just written.
std::vector<std::uint8_t> unhex(const std::string& hex) { return kitpress::decode_hex(hex).value(); }

TEST(SignKey, AcceptedTexts) {
    const std::string seed = kSeedHex;
    std::string upper = seed;
    // std::toupper is undefined for negative values other than EOF, hence the cast through
    // unsigned char.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& text : {seed, seed + "\n", "\t " + seed + " \r\n", upper,
                                    "\xc2\xa0" + seed + "\xe3\x80\x80"}) {  // no-break and ideographic spaces
        auto key = kitpress::parse_sign_key(text);
        ASSERT_TRUE(key.ok()) << text << ": " << key.error().full();
        // The public key is derived from the seed, so a match shows that every spelling decoded to
        // the same 32 bytes.
        EXPECT_EQ(velmar::to_hex(key->public_key()), kPublicHex);
    }
}

// The cases pin the order of the checks: even length first, then the digits, then the decoded
// size. The mark is three bytes, so before 64 digits it makes 67, which is odd, while before 63 it
// makes 66 and the scan reaches the bad character. 62 and 66 digits decode cleanly to 31 and 33
// bytes and fail only on size, as does blank text, which trims to nothing.
TEST(SignKey, RefusedTexts) {
    const std::string seed = kSeedHex;
    struct Case {
        std::string text;
        // Outermost message first, then its cause.
        std::vector<std::string> chain;
    };
    const Case cases[] = {
        // The byte-order mark is not white space: it stays and is counted in bytes.
        {"\xef\xbb\xbf" + seed, {"sign key is not valid hex", "Odd number of digits"}},
        {"\xef\xbb\xbf" + seed.substr(1), {"sign key is not valid hex", "Invalid character '\xef\xbb\xbf' at position 0"}},
        {seed.substr(0, 63), {"sign key is not valid hex", "Odd number of digits"}},
        {seed.substr(0, 10) + "g" + seed.substr(11), {"sign key is not valid hex", "Invalid character 'g' at position 10"}},
        {"0x" + seed.substr(0, 62), {"sign key is not valid hex", "Invalid character 'x' at position 1"}},
        {seed.substr(0, 62), {"sign key must be 32 bytes (64 hex chars)"}},
        {seed + "ab", {"sign key must be 32 bytes (64 hex chars)"}},
        {" \n", {"sign key must be 32 bytes (64 hex chars)"}},
    };
    for (const auto& c : cases) {
        auto key = kitpress::parse_sign_key(c.text);
        ASSERT_FALSE(key.ok()) << c.text;
        EXPECT_EQ(key.error().chain(), c.chain) << c.text;
    }
}

TEST(SignKey, FileErrorsNameTheFile) {
    TempDir dir;
    auto missing = kitpress::load_sign_key(dir / "none.key");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().chain(), (std::vector<std::string>{"reading sign key " + (dir / "none.key").string(),
                                                                 "No such file or directory"}));
    // In UTF-8 the byte e9 opens a three-byte sequence, and here nothing follows it. The text is
    // refused while being read, so the chain has no hex message.
    write_file(dir / "latin1.key", std::string(kSeedHex) + "\xe9");
    auto not_utf8 = kitpress::load_sign_key(dir / "latin1.key");
    ASSERT_FALSE(not_utf8.ok());
    EXPECT_EQ(not_utf8.error().chain(), (std::vector<std::string>{"reading sign key " + (dir / "latin1.key").string(),
                                                                  "stream did not contain valid UTF-8"}));
}

TEST(SignKey, MatchesTheEd25519ReferenceVector) {
    // RFC 8032 section 7.1, test 1: the empty message.
    auto key = kitpress::parse_sign_key(kSeedHex);
    ASSERT_TRUE(key.ok());
    // Ed25519 signatures are deterministic: the same key and message give the same 64 bytes, so
    // the result can be compared with a fixed text.
    EXPECT_EQ(key->sign_hex({}),
              "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595"
              "bbe24655141438e7a100b");
}

// Hash and size come from the content, so totals can be worked out from the length of the text.
// The bundle id has the right shape but is not computed from anything, and chunks stay unset.
velmar::Blob blob(const std::string& content, std::vector<velmar::Destination> dests) {
    velmar::Blob b;
    b.hash = velmar::object_id_of(content);
    b.size = content.size();
    b.bundle = "b3:" + std::string(64, 'a');
    b.destinations = std::move(dests);
    return b;
}

TEST(Manifest, SummaryLineFigures) {
    struct Case {
        std::uint64_t bytes;
        const char* shown;
    };
    // A GB here is 10^9 bytes, rounded to two places: 999,999,999 shows as 1.00 and 12,345,678,901
    // as 12.35.
    for (const auto& c : {Case{1'500'000'000, "1.50"}, Case{0, "0.00"}, Case{999'999'999, "1.00"},
                          Case{12'345'678'901, "12.35"}}) {
        velmar::Manifest m;
        m.totals.windows = {c.bytes, 7};
        // The line prints only how many blobs and bundles there are, so empty elements will do.
        m.blobs.resize(3);
        m.bundles.resize(1);
        EXPECT_EQ(kitpress::summary_line(fs::path("out") / "manifest-1.json", m),
                  std::string("wrote out/manifest-1.json (3 blobs, 1 bundles, win ") + c.shown + " GB / 7 files) + .sig");
    }
    // Joining onto a folder that already ends in a slash adds no second one, so both spellings of
    // the folder print alike.
    EXPECT_EQ((fs::path("out/") / "manifest-1.json").string(), "out/manifest-1.json");
    // An output folder whose name is not UTF-8 is shown as text, each bad byte as U+FFFD.
    velmar::Manifest m;
    // The byte c3 opens a two-byte sequence but is followed by the slash. Only c3 is replaced and
    // the slash survives.
    EXPECT_EQ(kitpress::summary_line(fs::path("out\xff\xfe-\xc3") / "manifest-1.json", m),
              "wrote out\uFFFD\uFFFD-\uFFFD/manifest-1.json (0 blobs, 0 bundles, win 0.00 GB / 0 files) + .sig");
}

TEST(Manifest, BuiltFromThePackResult) {
    kitpress::PackResult r;
    r.blobs.push_back(blob("a", {{Platform::Windows, "app/a", 33188}, {Platform::Windows, "app/b", 33188},
                                 {Platform::Macos, "Vavur.app/a", 33188}}));
    r.blobs.push_back(blob("mac only", {{Platform::Macos, "Vavur.app/m", 33188}}));
    // The time is passed in as Unix seconds, which makes createdAt exact. The base address is kept
    // as given, with no slash added.
    auto m = kitpress::build_manifest(r, "2.0.1", "https://cdn/no-slash", 1'718'028'207);
    EXPECT_EQ(m.version, "2.0.1");
    EXPECT_EQ(m.created_at, "2024-06-10T14:03:27Z");
    EXPECT_EQ(m.platforms, (std::vector<Platform>{Platform::Windows, Platform::Macos}));
    EXPECT_EQ(m.chunk_store_base, "https://cdn/no-slash");
    // Totals count each destination, not each blob: the one-byte "a" goes to two Windows places,
    // giving 2 bytes in 2 files. For macOS it counts once beside the 8 bytes of "mac only", giving
    // 9 bytes in 2 files.
    EXPECT_EQ(m.totals.windows, (velmar::PlatformTotals{2, 2}));
    EXPECT_EQ(m.totals.macos, (velmar::PlatformTotals{1 + 8, 2}));
    EXPECT_EQ(m.blobs, r.blobs);
}

// buf and len by reference: fclose writes the final buffer and size into them.
std::string sink_text(std::FILE* f, char*& buf, std::size_t& len) {
    std::fclose(f);
    std::string s(buf, len);
    // The buffer of open_memstream belongs to the caller and may be freed only after the stream is
    // closed.
    std::free(buf);
    return s;
}

// An Ed25519 check by another implementation than the signer's, when one is installed.
bool openssl_verifies(const fs::path& dir, const fs::path& message, const std::string& sig_hex) {
    auto pub = unhex(kPublicHex);
    // The length is given because the prefix ends in a zero byte, where a plain C string would
    // stop one byte short.
    std::string der = std::string("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12) +
                      std::string(pub.begin(), pub.end());
    // 12 prefix bytes and 32 key bytes make 44, which is 60 base64 characters and a terminator,
    // and fits on one PEM line.
    char b64[128];
    sodium_bin2base64(b64, sizeof b64, reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    write_file(dir / "pub.pem", std::string("-----BEGIN PUBLIC KEY-----\n") + b64 + "\n-----END PUBLIC KEY-----\n");
    auto sig = unhex(sig_hex);
    write_file(dir / "sig.bin", std::string(sig.begin(), sig.end()));
    // With -rawin the tool takes the message itself, not a digest of it.
    auto r = run_process({"/usr/bin/openssl", "pkeyutl", "-verify", "-pubin", "-inkey", (dir / "pub.pem").string(),
                          "-rawin", "-in", message.string(), "-sigfile", (dir / "sig.bin").string()});
    return r.exit_code == 0;
}

TEST(Manifest, WrittenSignedAndVerifiable) {
    TempDir dir;
    // The writer does not create its output folder, so it has to exist first.
    fs::create_directories(dir / "out");
    kitpress::PackResult r;
    r.blobs.push_back(blob("content", {{Platform::Windows, "app/caf\xc3\xa9.txt", 33188}}));
    r.bundles.push_back({*r.blobs[0].bundle, 7, {{"caf\xc3\xa9.txt", 7, 0}}});
    auto key = kitpress::parse_sign_key(kSeedHex);
    ASSERT_TRUE(key.ok());
    char* buf = nullptr;
    std::size_t len = 0;
    std::FILE* sink = ::open_memstream(&buf, &len);
    auto written = kitpress::write_signed_manifest(r, dir / "out", "1.4.0", "https://cdn/", *key, sink);
    // Collected before the assertion below, which returns from the test on failure and would
    // otherwise leak the stream and its buffer.
    std::string progress = sink_text(sink, buf, len);
    ASSERT_TRUE(written.ok()) << written.error().full();
    // The exact listing also shows that no temporary file is left behind.
    EXPECT_EQ(list_files(dir / "out"), (std::vector<std::string>{"manifest-1.4.0.json", "manifest-1.4.0.json.sig"}));
    EXPECT_EQ(progress, "wrote " + (dir / "out" / "manifest-1.4.0.json").string() +
                            " (1 blobs, 1 bundles, win 0.00 GB / 1 files) + .sig\n");

    const std::string text = read_file(dir / "out" / "manifest-1.4.0.json");
    const std::string sig = read_file(dir / "out" / "manifest-1.4.0.json.sig");
    // The whole file must match, so the signature is 64 bytes in lower-case hex with no newline
    // after it.
    EXPECT_TRUE(std::regex_match(sig, std::regex("[0-9a-f]{128}")));
    EXPECT_TRUE(text.starts_with("{\n  \"version\": \"1.4.0\",\n  \"createdAt\": \""));
    // The time comes from the clock here, so only its form can be checked.
    EXPECT_TRUE(std::regex_search(text, std::regex("\"createdAt\": \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\"")));
    EXPECT_NE(text.find("\"path\": \"app/caf\xc3\xa9.txt\""), std::string::npos);
    EXPECT_EQ(text.back(), '}');

    auto parsed = velmar::parse_manifest_json(text);
    ASSERT_TRUE(parsed.ok()) << parsed.error().full();
    EXPECT_EQ(parsed->blobs, r.blobs);
    EXPECT_EQ(parsed->bundles, r.bundles);

    auto sig_bytes = unhex(sig);
    auto pub = unhex(kPublicHex);
    // Checked over the bytes read back from disk, since those are what a reader of the release
    // verifies. Zero means the signature holds.
    EXPECT_EQ(crypto_sign_verify_detached(sig_bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                          text.size(), pub.data()),
              0);
    // One added newline breaks the signature, so the manifest must be passed on byte for byte,
    // never reformatted.
    const std::string with_newline = text + "\n";
    EXPECT_NE(crypto_sign_verify_detached(sig_bytes.data(), reinterpret_cast<const unsigned char*>(with_newline.data()),
                                          with_newline.size(), pub.data()),
              0);
    if (fs::exists("/usr/bin/openssl")) {
        EXPECT_TRUE(openssl_verifies(dir.path(), dir / "out" / "manifest-1.4.0.json", sig));
        write_file(dir / "tampered.json", with_newline);
        // The acceptance above used the same command and key, so this failure comes from the
        // changed message.
        EXPECT_FALSE(openssl_verifies(dir.path(), dir / "tampered.json", sig));
    }
}

TEST(Manifest, EmptyReleaseAndMissingOutputFolder) {
    TempDir dir;
    auto key = kitpress::parse_sign_key(kSeedHex);
    std::FILE* devnull = std::fopen("/dev/null", "w");
    auto missing = kitpress::write_signed_manifest({}, dir / "absent", "1", "b", *key, devnull);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().chain(), std::vector<std::string>{"No such file or directory"});
    EXPECT_FALSE(fs::exists(dir / "absent"));

    ASSERT_TRUE(kitpress::write_signed_manifest({}, dir.path(), "1", "b", *key, devnull).ok());
    std::fclose(devnull);
    const std::string text = read_file(dir / "manifest-1.json");
    // Empty lists stay in the file as [], and bundles is the last key.
    EXPECT_NE(text.find("\"blobs\": [],\n  \"bundles\": []\n}"), std::string::npos) << text;
    auto parsed = velmar::parse_manifest_json(text);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->totals, velmar::Totals{});
}

// Through the program: a bad key fails before any file is written, so an earlier release's manifest
// and signature stay a matching pair.
TEST(Manifest, BadKeyLeavesTheOutputUntouched) {
    TempDir dir;
    Build b = make_build_dirs(dir.path());
    write_file(b.shared / "a.txt", "a");
    write_file(b.output / "manifest-1.0.0.json", "old manifest");
    write_file(b.output / "manifest-1.0.0.json.sig", "old signature");
    write_file(b.key, std::string(kSeedHex).substr(0, 63));
    auto r = run_process(b.args());
    EXPECT_EQ(r.exit_code, 1);
    // The sources are counted before the key is parsed, so that progress line still appears ahead
    // of the error.
    EXPECT_EQ(r.err, "collected 1 source files\nError: sign key is not valid hex\n\nCaused by:\n    Odd number of digits\n");
    EXPECT_EQ(read_file(b.output / "manifest-1.0.0.json"), "old manifest");
    EXPECT_EQ(read_file(b.output / "manifest-1.0.0.json.sig"), "old signature");
    // No store folder means the run stopped before packing stored an object.
    EXPECT_FALSE(fs::exists(b.output / "store"));
}

}  // namespace
