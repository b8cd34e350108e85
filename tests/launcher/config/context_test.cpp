// The application context: configuration values, the version check, the context thread, the icons.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sodium.h>

#include <filesystem>
#include <stdexcept>

#include "launcher/config/context.hpp"
#include "tests/support/foundation_fixtures.hpp"

namespace velmar::config {
namespace {

namespace fs = std::filesystem;

// Builds the application context from empty assets and compares it with the values compiled into
// the launcher, then runs the same build through build_context_on_thread to check its stack and
// how a failure is passed on. A bad version makes generate_context return an error, which the
// thread wrapper keeps as the root cause under a message of its own. The icon tests read the
// embedded pixels and, byte by byte, the image files under VELMAR_BINARY_DIR, so the build must
// have drawn those first.
TEST(Context, CarriesTheCompiledConfiguration) {
    auto ctx = generate_context(AssetTable{}, Icon{1, 1, {1, 2, 3, 4}});
    ASSERT_TRUE(ctx.ok()) << ctx.error().full();
    EXPECT_EQ(ctx->config.identifier, "com.velmar.launcher");
    EXPECT_EQ(ctx->config.product_name, "Nerith");
    EXPECT_EQ(ctx->config.content_security_policy, kContentSecurityPolicy);
    // Fatal, so that main_window() is not asked for a window that is missing.
    ASSERT_EQ(ctx->config.windows.size(), 1u);
    const auto& w = ctx->main_window();
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "Nerith");
    EXPECT_EQ(std::tie(w.width, w.height, w.min_width, w.min_height), std::make_tuple(1100, 700, 900, 600));
    EXPECT_FALSE(w.visible);
    EXPECT_FALSE(w.decorations);
    EXPECT_TRUE(w.shadow);
    EXPECT_FALSE(w.center);
    EXPECT_FALSE(w.zoom_hotkeys_enabled);
    EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable);

    EXPECT_EQ(ctx->package.name, "Nerith");
    // Spelled out here, so a new release has to change this line; the thread test below compares
    // with VELMAR_LAUNCHER_VERSION instead.
    EXPECT_EQ(ctx->package.version.to_string(), "1.2.0");
    EXPECT_EQ(ctx->package.authors, "Nerith");
    EXPECT_EQ(ctx->package.description, "Nerith desktop launcher");
    EXPECT_EQ(ctx->package.package_name, "velmar-launcher");
    // The icon passed in becomes the default window icon only; the other two stay unset.
    EXPECT_FALSE(ctx->app_icon);
    EXPECT_FALSE(ctx->tray_icon);
    ASSERT_TRUE(ctx->default_window_icon);
    EXPECT_EQ(ctx->access.allowed_count(), 132u);
    ASSERT_TRUE(ctx->assets);
}

TEST(Context, UpdaterSettingsAreAnHttpsEndpointAndAMinisignKey) {
    const auto u = built_in_updater_settings();
    EXPECT_TRUE(u.active);
    ASSERT_EQ(u.endpoints.size(), 1u);
    EXPECT_EQ(u.endpoints[0].rfind("https://", 0), 0u) << u.endpoints[0];
    EXPECT_NE(u.endpoints[0].find("/launcher-updates/latest.json"), std::string::npos);

    // 114 bytes are 38 groups of three, and each group takes four base64 characters: 152 in all,
    // with no padding needed.
    ASSERT_EQ(u.pubkey.size(), 152u);
    EXPECT_EQ(u.pubkey.find('='), std::string::npos);
    std::vector<unsigned char> file(114);
    std::size_t len = 0;
    // The null arguments make decoding strict: no character is skipped, and with no end pointer,
    // anything left undecoded is an error.
    ASSERT_EQ(sodium_base642bin(file.data(), file.size(), u.pubkey.data(), u.pubkey.size(), nullptr, &len, nullptr,
                                sodium_base64_VARIANT_ORIGINAL_NO_PADDING),
              0);
    ASSERT_EQ(len, 114u);
    const std::string text(file.begin(), file.end());
    const auto nl = text.find('\n');
    ASSERT_NE(nl, std::string::npos);
    EXPECT_EQ(text.back(), '\n');
    const std::string comment = text.substr(0, nl);
    EXPECT_EQ(comment.rfind("untrusted comment: ", 0), 0u) << comment;
    // The comment line ends with the key id, 8 bytes written as 16 upper-case hex digits.
    const std::string key_id = comment.substr(comment.size() - 16);
    EXPECT_EQ(key_id.find_first_not_of("0123456789ABCDEF"), std::string::npos) << comment;
    // Drops the line break before the key and the one after it. The key line has 56 characters, so
    // the first break is at 56 and the length is 114 - 56 - 2 = 56.
    const std::string second = text.substr(nl + 1, text.size() - nl - 2);
    unsigned char key[42];
    std::size_t key_len = 0;
    ASSERT_EQ(sodium_base642bin(key, sizeof key, second.data(), second.size(), nullptr, &key_len, nullptr,
                                sodium_base64_VARIANT_ORIGINAL),
              0);
    // 42 bytes are the two-letter algorithm mark, 8 bytes of key id and the 32-byte Ed25519 public
    // key.
    ASSERT_EQ(key_len, 42u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(key), 2), "Ed");
}

TEST(Context, VersionTextMustBeSemantic) {
    // Leading zeros are allowed in build metadata (+001) though not in a numeric pre-release part
    // (-01, refused below), and a hyphen may be part of an identifier, as in alpha-1.
    const std::vector<std::pair<std::string, std::string>> good = {
        {"1.2.0", "1.2.0"}, {"0.0.0", "0.0.0"}, {"10.20.30-rc.1+build.5", "10.20.30-rc.1+build.5"},
        {"1.0.0-alpha-1", "1.0.0-alpha-1"}, {"1.0.0+001", "1.0.0+001"},
    };
    for (const auto& [text, back] : good) {
        auto v = parse_semver(text);
        ASSERT_TRUE(v.ok()) << text << ": " << v.error().message();
        EXPECT_EQ(v->to_string(), back);
    }
    // The last entry is well formed but its major number does not fit in 64 bits; it must be
    // refused, not wrapped.
    for (const char* bad : {"", "1", "1.2", "1.2.0.0", "01.2.0", "1.02.0", "1.2.x", "v1.2.0", "1.2.0-", "1.2.0+",
                            "1.2.0-01", "1.2.0-a..b", "1.2.0-a b", "-1.2.0", "1..0", "99999999999999999999.0.0"}) {
        // Goes through generate_context rather than the parser alone, to show that a bad version
        // stops the whole context.
        auto ctx = generate_context(AssetTable{}, std::nullopt, bad);
        ASSERT_FALSE(ctx.ok()) << bad;
        EXPECT_EQ(ctx.error().message().rfind("invalid semantic version " + std::string(bad), 0), 0u)
            << ctx.error().message();
    }
}

TEST(Context, BuiltOnAThreadWithAnEightMebibyteStack) {
    std::size_t stack = 0;
    // The callback runs on the new thread, so pthread_self() names that thread and not the test's
    // own. It writes to a local by reference, which is read only after the call has returned.
    auto ctx = build_context_on_thread([&]() {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        return generate_context(AssetTable{}, std::nullopt);
    });
    ASSERT_TRUE(ctx.ok()) << ctx.error().full();
    // A lower bound, as the system may give a thread more stack than was asked for.
    EXPECT_GE(stack, kContextThreadStack);
    EXPECT_EQ(ctx->package.version.to_string(), VELMAR_LAUNCHER_VERSION);
}

TEST(Context, AFailedBuildOnTheThreadIsReported) {
    auto bad_version = build_context_on_thread([] { return generate_context(AssetTable{}, std::nullopt, "1.x.0"); });
    ASSERT_FALSE(bad_version.ok());
    // message() shows only the wrapper's text; the cause from generate_context is reached through
    // root_cause().
    EXPECT_EQ(bad_version.error().message(), "the generated application context failed during its creation");
    EXPECT_EQ(bad_version.error().root_cause(), "invalid semantic version 1.x.0: minor is not a number");

    // An exception on the thread must come back as an error value. The return type is written out
    // because a lambda that only throws would be deduced as void.
    auto thrown = build_context_on_thread([]() -> Result<AppContext> { throw std::runtime_error("boom"); });
    ASSERT_FALSE(thrown.ok());
    EXPECT_EQ(thrown.error().full(), "the generated application context failed during its creation: boom");
}

TEST(Icons, WindowIconIsThe32PixelRgbaImage) {
    const auto icon = embedded_window_icon();
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->width, 32);
    EXPECT_EQ(icon->height, 32);
    // 32 x 32 pixels of four bytes each.
    ASSERT_EQ(icon->rgba.size(), 4096u);
    std::size_t opaque = 0, transparent = 0;
    // Starts at 3 and steps by 4 to visit the alpha bytes alone. There are 1024 of them, so the
    // first check below asks for more than half to be opaque.
    for (std::size_t i = 3; i < icon->rgba.size(); i += 4) {
        if (icon->rgba[i] == 255) ++opaque;
        if (icon->rgba[i] == 0) ++transparent;
    }
    EXPECT_GT(opaque, 512u);       // a drawn mark
    EXPECT_GT(transparent, 0u);    // with rounded corners
}

// Reads the little-endian fields of the ICO file. The cast to uint8_t comes first because char may
// be signed: a byte of 0xff would otherwise widen to 0xffffffff and spoil the higher bytes.
std::uint32_t le32(const std::string& s, std::size_t at) {
    return std::uint32_t(std::uint8_t(s[at])) | std::uint32_t(std::uint8_t(s[at + 1])) << 8 |
           std::uint32_t(std::uint8_t(s[at + 2])) << 16 | std::uint32_t(std::uint8_t(s[at + 3])) << 24;
}
// The big-endian counterpart, for the PNG and ICNS fields.
std::uint32_t be32(const std::string& s, std::size_t at) {
    return std::uint32_t(std::uint8_t(s[at])) << 24 | std::uint32_t(std::uint8_t(s[at + 1])) << 16 |
           std::uint32_t(std::uint8_t(s[at + 2])) << 8 | std::uint32_t(std::uint8_t(s[at + 3]));
}

TEST(Icons, ProgramIconFilesAreDrawnAtBuildTime) {
    const fs::path icons = fs::path(VELMAR_BINARY_DIR) / "icons";
    struct Png {
        const char* file;
        std::uint32_t size;
    };
    for (const Png& p : {Png{"32x32.png", 32}, Png{"128x128.png", 128}, Png{"128x128@2x.png", 256}}) {
        const std::string png = testing::read_file(icons / p.file);
        // 8 bytes of signature and the 25-byte IHDR chunk make 33, which covers the width at 16
        // and the height at 20.
        ASSERT_GT(png.size(), 33u) << p.file;
        EXPECT_EQ(png.substr(1, 3), "PNG") << p.file;
        EXPECT_EQ(be32(png, 16), p.size) << p.file;
        EXPECT_EQ(be32(png, 20), p.size) << p.file;
    }

    // Six PNG-compressed 32-bit images of 32, 16, 24, 48, 64 and 256 pixels, in this order.
    const std::string ico = testing::read_file(icons / "icon.ico");
    ASSERT_GE(ico.size(), 6u + 6 * 16);
    // Reserved 0, type 1 for icons, then a count of 6, each in two little-endian bytes. The
    // explicit length keeps the zero bytes in the string.
    EXPECT_EQ(ico.substr(0, 6), std::string("\0\0\1\0\6\0", 6));
    const std::uint32_t sizes[] = {32, 16, 24, 48, 64, 256};
    for (int i = 0; i < 6; ++i) {
        const std::size_t e = 6 + 16 * i;
        // The size field is a single byte and cannot hold 256, so the format writes 0 for it.
        const std::uint32_t dim = std::uint8_t(ico[e]) == 0 ? 256 : std::uint8_t(ico[e]);
        EXPECT_EQ(dim, sizes[i]) << i;
        EXPECT_EQ(std::uint8_t(ico[e + 6]), 32) << i;  // bits per pixel
        const auto len = le32(ico, e + 8), at = le32(ico, e + 12);
        // Widened before adding, so that two large 32-bit values cannot wrap round and pass the
        // check.
        ASSERT_LE(std::size_t(at) + len, ico.size()) << i;
        EXPECT_EQ(ico.substr(at + 1, 3), "PNG") << i;
        EXPECT_EQ(be32(ico, at + 16), sizes[i]) << i;
        EXPECT_EQ(std::uint8_t(ico[at + 25]), 6) << i;  // RGBA colour type
    }

    const std::string icns = testing::read_file(icons / "icon.icns");
    ASSERT_GE(icns.size(), 8u);
    EXPECT_EQ(icns.substr(0, 4), "icns");
    // The length field counts the whole file, its own 8-byte header included.
    EXPECT_EQ(be32(icns, 4), icns.size());
}

}  // namespace
}  // namespace velmar::config
