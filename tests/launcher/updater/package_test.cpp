/*
 * Covers the steps between a downloaded package and a running installer. sniff_package decides
 * from the content what the package is and takes an installer out of a zip; replace_executable
 * puts new bytes in place of an executable through a temporary file beside it, and
 * remove_replace_leftovers clears such temporaries after an interrupted run. The remaining tests
 * pin the argument lists and quoting for the Windows installers. File tests work in temporary
 * folders and count directory entries, so a stray file fails them.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/file_io.hpp"
#include "launcher/updater/package.hpp"
#include "tests/support/updater_fixtures.hpp"

using namespace velmar;
using namespace velmar::updater;
namespace vt = velmar::updater_testing;

namespace {

// Prefix that makes a test package count as an MSI, both bare and as a zip entry.
const std::string kMsiMagic("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);

}  // namespace

TEST(PackageSniff, Table) {
    auto elf = vt::fake_elf(100, 'e');
    // A kind of nullopt means the bytes must be refused. Zip rows show that the extension is
    // matched in any case, that an entry may sit in a folder, and that a .exe name without MZ
    // content is not enough. The object file row sets byte 16, the low byte of the ELF type, to 1
    // (relocatable), which is no program to run.
    struct Case {
        std::string name;
        std::string bytes;
        std::optional<PackageKind> kind;
        std::string payload;  // the installer taken out
    } cases[] = {
        {"nsis", "MZ" + std::string(50, 'a'), PackageKind::Nsis, ""},
        {"msi", kMsiMagic + "rest", PackageKind::Msi, ""},
        {"elf", elf, PackageKind::Elf, ""},
        {"zip exe", vt::zip_of({{"readme.txt", "hi"}, {"setup.EXE", "MZsetup"}}), PackageKind::Nsis, "MZsetup"},
        {"zip msi", vt::zip_of({{"a/b.msi", kMsiMagic + "x"}}), PackageKind::Msi, kMsiMagic + "x"},
        {"zip elf", vt::zip_of({{"notes.txt", "n"}, {"velmar_launcher", elf}}), PackageKind::Elf, elf},
        {"zip nothing", vt::zip_of({{"notes.txt", "n"}, {"data.bin", "zz"}}), std::nullopt, ""},
        {"zip exe not an installer", vt::zip_of({{"fake.exe", "hello"}}), std::nullopt, ""},
        {"garbage", "hello world", std::nullopt, ""},
        {"empty", "", std::nullopt, ""},
        {"truncated zip", "PK\x03\x04garbage", std::nullopt, ""},
        {"elf object file", [] { auto o = vt::fake_elf(10); o[16] = 1; return o; }(), std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto r = sniff_package(byte_span(c.bytes));
        // Only the common prefix is compared here, since refusals of a zip may add more text. The
        // loop must move on afterwards, because a refused result has no value to read.
        if (!c.kind) {
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_TRUE(r.error().message().starts_with("invalid updater binary format")) << c.name << ": " << r.error().message();
            continue;
        }
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().full();
        EXPECT_EQ(r->kind, *c.kind) << c.name;
        // An empty payload in the table stands for a package that is itself the installer, so the
        // bytes are expected back unchanged.
        auto expected = c.payload.empty() ? c.bytes : c.payload;
        EXPECT_EQ(std::string(r->bytes.begin(), r->bytes.end()), expected) << c.name;
    }
    EXPECT_EQ(sniff_package(byte_span("hello")).error().message(), "invalid updater binary format");
}

// A zip that libarchive cannot read is refused in words of its own, with libarchive's account when it
// gives one; it may give none at all.
TEST(PackageSniff, UnreadableZipIsNamedWithOrWithoutLibarchivesText) {
    // A deflated entry whose compressed data starts with a block of the reserved type.
    std::string broken_entry = vt::zip_of({{"setup.exe", "MZ" + std::string(5000, 'x')}});
    // Reads a 16-bit little-endian header field: bytes 08 00 give 8. The casts to unsigned char
    // keep a byte above 0x7F from being sign-extended.
    const auto field = [&](std::size_t at) {
        return static_cast<std::size_t>(static_cast<unsigned char>(broken_entry[at]) |
                                        static_cast<unsigned char>(broken_entry[at + 1]) << 8);
    };
    // Offset 8 of a zip's local header is the compression method, and 8 means deflate. With a
    // stored entry the change below would merely alter the content and the inflate error would
    // never occur.
    ASSERT_EQ(field(8), 8u) << "the fixture's zip is expected to deflate";
    // Compressed data starts after the 30 fixed header bytes, the name and the extra field, whose
    // lengths are at 26 and 28. For the 9-character name and no extra field that is offset 39. The
    // low three bits of 0xFF mark a final block of type 3, which deflate reserves.
    broken_entry[30 + field(26) + field(28)] = '\xFF';
    struct Case {
        const char* name;
        std::string bytes;
        std::string message;
    } cases[] = {
        {"no text from libarchive", vt::unreadable_zip(), "invalid updater binary format: unreadable update package"},
        {"truncated header", "PK\x03\x04garbage",
         "invalid updater binary format: unreadable update package: Truncated ZIP file header"},
        {"entry that does not inflate", broken_entry,
         "invalid updater binary format: unreadable update package (zip entry `setup.exe`): ZIP decompression failed (-3)"},
    };
    for (const auto& c : cases) {
        auto r = sniff_package(byte_span(c.bytes));
        ASSERT_FALSE(r.ok()) << c.name;
        // Whole messages are compared, so the rows that carry libarchive's account also depend on
        // its wording.
        EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
}

TEST(ReplaceExecutable, SwapsContentKeepsModeAndLeavesNoTemporary) {
    vt::TempDir dir;
    auto target = dir.path() / "velmar_launcher";
    vt::write_file(target, "old");
    ::chmod(target.c_str(), 0750);
    auto fresh = vt::fake_elf(4096, 'n');
    ASSERT_TRUE(replace_executable(target, byte_span(fresh)).ok());
    EXPECT_EQ(vt::read_file(target), fresh);
    struct stat st {};
    ::stat(target.c_str(), &st);
    // The mask drops the file type bits. 0750 was set on the old file, so finding it on the new
    // one shows that the mode was carried over and not left at a temporary file's own.
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(ReplaceExecutable, FailureLeavesTargetUntouched) {
    vt::TempDir dir;
    // The parent folder does not exist, so the install already fails when creating its temporary
    // file, before any rename.
    auto target = dir.path() / "missing-folder" / "velmar_launcher";
    auto r = replace_executable(target, byte_span("x"));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().message().starts_with("create temporary file in")) << r.error().message();

    // A target that is a folder: the rename fails and the temporary file is removed.
    auto folder = dir.path() / "busy";
    std::filesystem::create_directories(folder / "inner");
    r = replace_executable(folder, byte_span(vt::fake_elf(10)));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().message().starts_with("rename ")) << r.error().message();
    EXPECT_TRUE(std::filesystem::is_directory(folder / "inner"));
    // The one entry is the folder "busy": no temporary is left, and the first attempt did not
    // create the missing folder either.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(WindowsHandOff, NsisArguments) {
    EXPECT_EQ(nsis_arguments({}), (std::vector<std::string>{"/P", "/R", "/UPDATE", "/ARGS"}));
    // Arguments for the relaunched program come after /ARGS, in order. "a b" stays one unquoted
    // element at this stage.
    EXPECT_EQ(nsis_arguments({"--flag", "a b"}), (std::vector<std::string>{"/P", "/R", "/UPDATE", "/ARGS", "--flag", "a b"}));
}

TEST(WindowsHandOff, MsiProgramAndArguments) {
    EXPECT_EQ(msiexec_program(std::nullopt), "msiexec.exe");
    EXPECT_EQ(msiexec_program(std::string("C:\\Windows")), "C:\\Windows\\System32\\msiexec.exe");
    EXPECT_EQ(msiexec_program(std::string("C:\\Windows\\")), "C:\\Windows\\System32\\msiexec.exe");
    EXPECT_EQ(msi_arguments("C:\\T\\u.msi", {}),
              (std::vector<std::string>{"/i", "C:\\T\\u.msi", "/passive", "/promptrestart", "AUTOLAUNCHAPP=True",
                                        "LAUNCHAPPARGS=\"\""}));
    // Three layers build this value. Each argument is quoted as for a command line, giving --a "b
    // c" "say \"hi\""; then each quote is doubled, and the whole is wrapped in one more pair. That
    // is why five quotes follow the last backslash: two for the escaped quote, two for the closing
    // one and one for the wrapper.
    EXPECT_EQ(msi_quote_property({"--a", "b c", "say \"hi\""}), R"("--a ""b c"" ""say \""hi\""""")");
}

TEST(WindowsHandOff, ArgumentQuoting) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"plain", "plain"},           {"", R"("")"},
        {"a b", R"("a b")"},          {R"(say "x")", R"("say \"x\"")"},
        {R"(C:\dir\ x)", R"("C:\dir\ x")"}, {R"(end\ )", R"("end\ ")"},
        {R"(tail\\ q)", R"("tail\\ q")"}, {R"(a b\)", R"("a b\\")"},
    };
    for (const auto& c : cases) EXPECT_EQ(windows_quote_argument(c.in), c.out) << c.in;
}

// What an install killed between its temporary and its rename left beside the executable goes; nothing
// else named like it does.
TEST(ReplaceExecutable, TheNextRunRemovesOnlyWhatAKilledInstallLeft) {
    vt::TempDir dir;
    auto target = dir.path() / "velmar_launcher";
    vt::write_file(target, "launcher");
    vt::TempDir elsewhere;
    auto outside = elsewhere.path() / "precious";
    vt::write_file(outside, "keep me");

    vt::write_file(dir.path() / ".velmar_launcher.update-Ab3xY9", "cut");
    vt::write_file(dir.path() / ".velmar_launcher.update-Qw7pL2", "");
    // A leftover's name is a dot, the executable's name, ".update-" and six characters. The first
    // four names each break one part of that; the last two match it but are a symlink and a
    // folder, and only regular files may go.
    const char* kept[] = {".velmar_launcher.update-short", ".velmar_launcher.update-toolong7", ".other.update-Ab3xY9",
                          "velmar_launcher.update-Ab3xY9", ".velmar_launcher.update-Lnk001", ".velmar_launcher.update-Dir001"};
    for (const char* name : {kept[0], kept[1], kept[2], kept[3]}) vt::write_file(dir.path() / name, "x");
    std::filesystem::create_symlink(outside, dir.path() / kept[4]);
    std::filesystem::create_directory(dir.path() / kept[5]);

    EXPECT_EQ(remove_replace_leftovers(target), 2u);
    // symlink_status looks at the link itself, so a removed link is noticed even though its target
    // still exists.
    for (const char* name : kept) EXPECT_TRUE(std::filesystem::symlink_status(dir.path() / name).type() !=
                                               std::filesystem::file_type::not_found) << name;
    EXPECT_EQ(vt::read_file(target), "launcher");
    EXPECT_EQ(vt::read_file(outside), "keep me");
    // Seven entries: the executable and the six kept names.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 7);
    EXPECT_EQ(remove_replace_leftovers(dir.path() / "missing" / "velmar_launcher"), 0u);
}
