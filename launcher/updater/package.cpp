/*
 * Recognises what a downloaded package holds and prepares its installation. sniff_package goes by
 * leading bytes, looks inside a zip for the installer, and returns the kind with its own copy of
 * the bytes. Outside Windows, replace_executable swaps the new executable in through a temporary
 * file beside the old one, and remove_replace_leftovers finds abandoned temporaries by the same
 * naming rule. The functions after them build names and arguments for the Windows installers
 * without running anything.
 */
#include "launcher/updater/package.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include "common/text.hpp"
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/file_io.hpp"
#endif

namespace velmar::updater {

namespace {

bool starts_with(std::span<const std::uint8_t> b, std::initializer_list<std::uint8_t> magic) {
    return b.size() >= magic.size() && std::equal(magic.begin(), magic.end(), b.begin());
}

bool is_elf_executable(std::span<const std::uint8_t> b) {
    // e_type (little-endian at offset 16): executable or position-independent executable.
    if (!starts_with(b, {0x7F, 'E', 'L', 'F'}) || b.size() < 18) return false;
    // Byte 5 gives the byte order, 2 being big-endian. The little-endian bytes 3, 0 give 0 << 8 |
    // 3 = 3, a position-independent executable; object files (1) and core dumps (4) are refused.
    unsigned type = b[5] == 2 ? (b[16] << 8 | b[17]) : (b[17] << 8 | b[16]);
    return type == 2 || type == 3;
}

std::optional<PackageKind> direct_kind(std::span<const std::uint8_t> b) {
    if (starts_with(b, {'M', 'Z'})) return PackageKind::Nsis;
    if (starts_with(b, {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1})) return PackageKind::Msi;
    if (is_elf_executable(b)) return PackageKind::Elf;
    return std::nullopt;
}

std::string lower_extension(const std::string& name) {
    return ascii_lower(std::filesystem::path(name).extension().string());
}

// libarchive's account of its last failure, when it gave one: it may give none (a null text).
std::string unreadable(struct archive* a, std::string_view where = {}) {
    std::string text = fmt::format("{}: unreadable update package", kInvalidFormat);
    if (!where.empty()) text += fmt::format(" ({})", where);
    if (const char* why = archive_error_string(a); why && *why) text += fmt::format(": {}", why);
    return text;
}

// Looks for the first entry that settles the matter. An .exe or .msi name is decisive: if its
// content does not fit, the package is refused without a look at later entries. Where ELF is
// native, other files are read too and passed over unless they are ELF, so a README before the
// executable does no harm. A zip inside the zip is not opened.
Result<Installer> from_zip(std::span<const std::uint8_t> bytes) {
    struct ArchiveCloser {
        void operator()(archive* a) const { archive_read_free(a); }
    };
    std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
    archive_read_support_format_zip(a.get());
    if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
        return Error(unreadable(a.get()));
    archive_entry* entry = nullptr;
    int rc;
    while ((rc = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK) {
        if (archive_entry_filetype(entry) != AE_IFREG) continue;
        std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
        auto ext = lower_extension(name);
        bool named = ext == ".exe" || ext == ".msi";
        if (!named && !native_kind(PackageKind::Elf)) continue;
        std::vector<std::uint8_t> data;
        std::uint8_t buf[64 * 1024];
        la_ssize_t n;
        while ((n = archive_read_data(a.get(), buf, sizeof buf)) > 0) data.insert(data.end(), buf, buf + n);
        if (n < 0) return Error(unreadable(a.get(), fmt::format("zip entry `{}`", name)));
        auto kind = direct_kind(data);
        if (named) {
            // An entry setup.msi whose content starts with MZ matches neither line and ends as an
            // invalid format.
            if (ext == ".msi" && kind == PackageKind::Msi) return Installer{PackageKind::Msi, std::move(data)};
            if (ext == ".exe" && kind) return Installer{*kind, std::move(data)};
            return Error(kInvalidFormat);
        }
        if (kind == PackageKind::Elf) return Installer{PackageKind::Elf, std::move(data)};
    }
    if (rc != ARCHIVE_EOF) return Error(unreadable(a.get()));
    return Error(kInvalidFormat);
}

}  // namespace

bool native_kind(PackageKind kind) {
#ifdef _WIN32
    return kind == PackageKind::Nsis || kind == PackageKind::Msi;
#else
    return kind == PackageKind::Elf;
#endif
}

// The kind found is not compared with native_kind, so the result can be one this platform does not
// run.
Result<Installer> sniff_package(std::span<const std::uint8_t> bytes) {
    if (auto kind = direct_kind(bytes)) return Installer{*kind, std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
    if (starts_with(bytes, {'P', 'K'})) return from_zip(bytes);
    return Error(kInvalidFormat);
}

#ifndef _WIN32
namespace {

constexpr std::string_view kTempSuffix = ".update-";
constexpr std::size_t kTempRandom = 6;  // mkstemp's XXXXXX

// A bare file name has no parent path; "." then keeps the temporary in the target's own folder,
// because rename does not work across file systems.
std::filesystem::path folder_of(const std::filesystem::path& target) {
    return target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
}

std::string temp_prefix(const std::filesystem::path& target) {
    return "." + target.filename().string() + std::string(kTempSuffix);
}

}  // namespace

Status replace_executable(const std::filesystem::path& target, std::span<const std::uint8_t> bytes) {
    auto dir = folder_of(target);
    std::string tmpl = (dir / (temp_prefix(target) + std::string(kTempRandom, 'X'))).string();
    UniqueFd file(::mkstemp(tmpl.data()));
    const int fd = file.get();
    if (fd < 0) return Error(fmt::format("create temporary file in {}: {}", dir.string(), std::strerror(errno)));
    const std::filesystem::path tmp = tmpl;
    auto fail = [&](std::string_view what, int err) -> Status {
        file.reset();
        std::error_code ec;
        std::filesystem::remove(tmp, ec);
        return Error(fmt::format("{}: {}", what, std::strerror(err)));
    };

    const std::span<const std::uint8_t> parts[] = {bytes};
    if (int err = write_all_parts(fd, parts)) return fail(fmt::format("write {}", tmp.string()), err);
    // Keep the old file's permissions, with every execute bit its read bits allow.
    mode_t mode = 0755;
    struct stat st {};
    // Shifting the read bits right by two gives the matching execute bits: 0640 & 0444 = 0440, and
    // 0440 >> 2 = 0110, so 0640 becomes 0750. Without an old file the mode stays 0755.
    if (::stat(target.c_str(), &st) == 0) mode = (st.st_mode & 07777) | ((st.st_mode & 0444) >> 2);
    // mkstemp creates the file without execute bits, so the mode is set before the rename;
    // otherwise the target's name would for a moment refer to a file that cannot be run.
    if (::fchmod(fd, mode) != 0) {
        const int err = errno;
        return fail(fmt::format("make {} executable", tmp.string()), err);
    }
    // commit_temp is told to remove the temporary on failure, so fail is not used here. The text
    // starts out as the rename's and is replaced when the flush or the close failed.
    if (auto failed = commit_temp(file, tmp, target, TempOnFailure::remove)) {
        std::string what = fmt::format("rename {} → {}", tmp.string(), target.string());
        if (failed->step == FileWriteStep::flush) what = fmt::format("flush {}", tmp.string());
        else if (failed->step == FileWriteStep::close) what = fmt::format("close {}", tmp.string());
        return Error(fmt::format("{}: {}", what, std::strerror(failed->err)));
    }
    // The rename itself survives a crash only once the folder is flushed.
    if (UniqueFd folder(::open(dir.c_str(), kFolderFlags)); folder) ::fsync(folder.get());
    return {};
}

std::size_t remove_replace_leftovers(const std::filesystem::path& target) {
    if (target.filename().empty()) return 0;
    UniqueFd folder(::open(folder_of(target).c_str(), kFolderFlags));
    if (!folder) return 0;
    const std::string prefix = temp_prefix(target);
    // Only what this user's own install could have made: never a link, never another user's file.
    return remove_files_at(folder.get(), [&](std::string_view name, const struct stat& st) {
        // For a target named app the prefix is ".app.update-", 12 characters, so only names of 12
        // + 6 = 18 characters match.
        return name.size() == prefix.size() + kTempRandom && name.starts_with(prefix) && st.st_uid == ::geteuid();
    });
}
#endif

std::vector<std::string> nsis_arguments(const std::vector<std::string>& own_args) {
    std::vector<std::string> out{"/P", "/R", "/UPDATE", "/ARGS"};
    out.insert(out.end(), own_args.begin(), own_args.end());
    return out;
}

std::string msiexec_program(const std::optional<std::string>& systemroot) {
    if (!systemroot) return "msiexec.exe";
    std::string root = *systemroot;
    while (!root.empty() && (root.back() == '\\' || root.back() == '/')) root.pop_back();
    return root + "\\System32\\msiexec.exe";
}

std::string windows_quote_argument(const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are held back until the next character is known, as they are special only
        // before a quote: two backslashes and a quote become 2 * 2 + 1 = 5 backslashes and the
        // quote, while two before a letter stay two.
        if (c == '"') out.append(backslashes * 2 + 1, '\\');
        else out.append(backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    // Trailing backslashes end up before the closing quote and are doubled so that they do not
    // escape it.
    out.append(backslashes * 2, '\\');
    out += '"';
    return out;
}

std::string msi_quote_property(const std::vector<std::string>& own_args) {
    std::string joined;
    for (std::size_t i = 0; i < own_args.size(); ++i) {
        if (i) joined += ' ';
        joined += windows_quote_argument(own_args[i]);
    }
    // A quote inside the property value is written twice: the arguments a b and c join to "a b" c
    // and end as """a b"" c". No arguments give "".
    std::string out = "\"";
    for (char c : joined) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::vector<std::string> msi_arguments(const std::string& package_path, const std::vector<std::string>& own_args) {
    // The last element already carries its own quotes, which windows_quote_argument would escape.
    // package_path is returned unquoted.
    return {"/i", package_path, "/passive", "/promptrestart", "AUTOLAUNCHAPP=True",
            "LAUNCHAPPARGS=" + msi_quote_property(own_args)};
}

std::string installer_file_name(PackageKind kind) {
    switch (kind) {
        case PackageKind::Msi: return "velmar-launcher-setup.msi";
        case PackageKind::Nsis: return "velmar-launcher-setup.exe";
        default: return "velmar-launcher";
    }
}

}  // namespace velmar::updater
