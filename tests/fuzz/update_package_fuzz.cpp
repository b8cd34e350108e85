// A downloaded launcher update: the signature check over the package (key and signature as base64 of
// their minisign files), then the sniffing of what the package is. Any texts end in one of the
// check's own refusals; a package signed here with a key made from the input passes and fails once a
// bit of it, its trusted comment or its key id changes; and the sniffing picks, from a package or a
// zip built here, what the rule says: an installer or executable by its magic, in a zip the first
// entry named *.exe or *.msi or else the first ELF executable.
#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "launcher/updater/minisign.hpp"
#include "launcher/updater/package.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using namespace velmar::updater;
using velmar::fuzz::broken;

std::string base64(std::string_view bytes, bool padded = true) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    if (!padded)
        while (!out.empty() && out.back() == '=') out.pop_back();
    return out;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

void check_refusal(const velmar::Status& st) {
    static const std::set<std::string> known = {
        "invalid updater public key: not base64",        "invalid minisign public key",
        "unsupported minisign key algorithm",            "invalid minisign signature: not base64",
        "invalid minisign signature: expected four lines", "invalid minisign signature: missing trusted comment",
        "invalid minisign signature",                    "invalid minisign signature: bad global signature",
        "unsupported minisign signature algorithm",      kWrongKey,
        kSignatureMismatch};
    if (!st.ok() && !known.count(st.error().full())) broken("a refusal of another text", st.error().full());
}

// ---- the package's kind ---------------------------------------------------------------------------

std::optional<PackageKind> magic_kind(std::string_view b) {
    if (b.starts_with("MZ")) return PackageKind::Nsis;
    if (b.starts_with("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1")) return PackageKind::Msi;
    if (b.size() >= 18 && b.starts_with("\x7F" "ELF")) {
        const auto hi = static_cast<unsigned char>(b[b[5] == 2 ? 16 : 17]);
        const auto lo = static_cast<unsigned char>(b[b[5] == 2 ? 17 : 16]);
        const unsigned type = hi << 8 | lo;
        if (type == 2 || type == 3) return PackageKind::Elf;
    }
    return std::nullopt;
}

struct Entry {
    std::string name;
    std::string data;
    bool folder = false;
};

std::string zip_of(const std::vector<Entry>& entries, bool stored) {
    std::string out;
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    if (stored) archive_write_set_options(a, "zip:compression=store");
    archive_write_open(
        a, &out, nullptr,
        [](archive*, void* to, const void* buf, size_t n) -> la_ssize_t {
            static_cast<std::string*>(to)->append(static_cast<const char*>(buf), n);
            return static_cast<la_ssize_t>(n);
        },
        nullptr);
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_filetype(entry, e.folder ? AE_IFDIR : AE_IFREG);
        archive_entry_set_perm(entry, 0755);
        archive_entry_set_size(entry, e.folder ? 0 : static_cast<la_int64_t>(e.data.size()));
        archive_write_header(a, entry);
        if (!e.folder) archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

// What sniffing a zip of these entries gives: the installer's kind and bytes, or none.
std::optional<std::pair<PackageKind, std::string>> picked(const std::vector<Entry>& entries) {
    for (const auto& e : entries) {
        if (e.folder) continue;
        std::string ext = std::filesystem::path(e.name).extension().string();
        for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto kind = magic_kind(e.data);
        if (ext == ".exe" || ext == ".msi") {
            if (ext == ".msi" ? kind == PackageKind::Msi : kind.has_value()) return std::pair{*kind, e.data};
            return std::nullopt;
        }
        if (kind == PackageKind::Elf) return std::pair{*kind, e.data};
    }
    return std::nullopt;
}

// A file's bytes: a kind's magic (by the first byte) in front of the input's bytes.
std::string file_bytes(velmar::fuzz::Input& in) {
    static const std::string heads[] = {
        "", "MZ", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8),
        std::string("\x7F" "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0\x03\0", 18),   // little-endian, PIE
        std::string("\x7F" "ELF\x01\x02\x01\0\0\0\0\0\0\0\0\0\0\x02", 18),   // big-endian, executable
        std::string("\x7F" "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0\x01\0", 18),   // relocatable: no program
    };
    std::string b = heads[in.byte() % 6];
    b += in.until('\0');
    return b;
}

// Sniffs the package; expected is what it must give, known only for packages built here and for
// bytes that are no zip.
void check_sniffed(std::string_view package, const std::optional<std::pair<PackageKind, std::string>>& expected,
                   bool known) {
    auto got = sniff_package(bytes_of(package));
    if (!got.ok()) {
        if (!got.error().full().starts_with(kInvalidFormat)) broken("a refusal of another text", got.error().full());
        if (expected) broken("an installer is not found");
        return;
    }
    const std::string bytes(got->bytes.begin(), got->bytes.end());
    if (magic_kind(bytes) != got->kind) broken("an installer of another kind than its bytes");
    if (known && !expected) broken("an installer found where there is none");
    if (expected && (got->kind != expected->first || bytes != expected->second)) broken("another installer is picked");
}

// ---- the signature ---------------------------------------------------------------------------

struct Signer {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    unsigned char id[8];
};

std::string sign(const Signer& s, std::string_view data) {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(), s.sk);
    return {reinterpret_cast<const char*>(sig), sizeof sig};
}

// The signature file's text for data: legacy over the bytes, or over their BLAKE2b-512 hash.
std::string signature_file(const Signer& s, std::string_view data, bool prehashed, const std::string& comment,
                           const char* eol, const std::string* shown_comment = nullptr) {
    std::string digest;
    if (prehashed) {
        unsigned char h[crypto_generichash_BYTES_MAX];
        crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
        digest.assign(reinterpret_cast<const char*>(h), sizeof h);
    }
    const std::string sig = sign(s, prehashed ? std::string_view(digest) : data);
    const std::string line = std::string(prehashed ? "ED" : "Ed") + std::string(reinterpret_cast<const char*>(s.id), 8) + sig;
    const std::string global = sign(s, sig + comment);
    return std::string("untrusted comment: signature from minisign secret key") + eol + base64(line) + eol +
           "trusted comment: " + (shown_comment ? *shown_comment : comment) + eol + base64(global) + eol;
}

void signed_package(velmar::fuzz::Input& in) {
    Signer s;
    unsigned char seed[crypto_sign_SEEDBYTES];
    for (auto& b : seed) b = in.byte();
    for (auto& b : s.id) b = in.byte();
    crypto_sign_seed_keypair(s.pk, s.sk, seed);
    const std::uint8_t form = in.byte();
    const bool prehashed = form & 1, padded = form & 2;
    const char* eol = form & 4 ? "\r\n" : "\n";
    std::string comment(in.until('\n'));
    if (comment.find('\r') != std::string::npos) comment.clear();

    // The package: one file, or a zip of a few.
    std::string package;
    std::optional<std::pair<PackageKind, std::string>> expected;
    if (form & 8) {
        std::vector<Entry> entries;
        const std::size_t n = in.byte() % 5;
        for (std::size_t i = 0; i < n; ++i) {
            static const char* const names[] = {"launcher", "setup.exe", "Setup.EXE", "pkg.msi", "dir/", "a/b.msi",
                                                ".exe", "readme.txt"};
            Entry e;
            e.name = names[in.byte() % 8];
            e.folder = e.name.ends_with('/');
            if (!e.folder) e.data = file_bytes(in);
            entries.push_back(std::move(e));
        }
        package = zip_of(entries, form & 16);
        expected = picked(entries);
    } else {
        package = file_bytes(in);
        if (auto kind = magic_kind(package)) expected = std::pair{*kind, package};
    }

    const std::string key_file = std::string("untrusted comment: minisign public key") + eol +
                                 base64(std::string("Ed") + std::string(reinterpret_cast<const char*>(s.id), 8) +
                                        std::string(reinterpret_cast<const char*>(s.pk), sizeof s.pk)) +
                                 eol;
    const std::string key_b64 = base64(key_file, padded);
    const std::string sig_b64 = base64(signature_file(s, package, prehashed, comment, eol), padded);
    if (auto st = verify_update_signature(key_b64, sig_b64, bytes_of(package)); !st.ok())
        broken("a signed package is refused", st.error().full());
    check_sniffed(package, expected, true);

    // One change at a time.
    const std::uint32_t flip = in.number<std::uint32_t>();
    if (!package.empty()) {
        std::string changed = package;
        changed[flip / 8 % changed.size()] ^= static_cast<char>(1 << (flip % 8));
        auto st = verify_update_signature(key_b64, sig_b64, bytes_of(changed));
        if (st.ok() || st.error().full() != kSignatureMismatch) broken("a changed package is not refused as a mismatch");
    }
    const std::string other_comment = comment + "x";
    auto st = verify_update_signature(
        key_b64, base64(signature_file(s, package, prehashed, comment, eol, &other_comment)), bytes_of(package));
    if (st.ok() || st.error().full() != kSignatureMismatch) broken("a changed trusted comment is not refused as a mismatch");
    Signer other = s;
    other.id[flip % 8] ^= 1;
    st = verify_update_signature(key_b64, base64(signature_file(other, package, prehashed, comment, eol)), bytes_of(package));
    if (st.ok() || st.error().full() != kWrongKey) broken("another key id is not refused as another key");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (sodium_init() < 0) broken("libsodium does not start");
    velmar::fuzz::Input in(data, size);
    if (in.byte() % 2) {
        signed_package(in);
        return 0;
    }
    // Any texts: the key's base64, a line feed, the signature's base64, a line feed, the package.
    const auto key = in.until('\n');
    const auto sig = in.until('\n');
    const auto package = in.rest();
    check_refusal(verify_update_signature(key, sig, bytes_of(package)));
    std::optional<std::pair<PackageKind, std::string>> expected;
    if (auto kind = magic_kind(package)) expected = std::pair{*kind, std::string(package)};
    check_sniffed(package, expected, !package.starts_with("PK"));
    return 0;
}
