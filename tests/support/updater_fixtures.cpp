/*
 * Builds the inputs of update tests: keys and signatures by running minisign, archives in memory
 * through libarchive, and byte strings that imitate packages. A key pair comes first, since
 * signing reads its secret file from disk; each signature is written beside the signed file and
 * returned as text.
 */
#include "tests/support/updater_fixtures.hpp"

#include <cstdlib>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>

#include "common/text.hpp"
#include "tests/support/foundation_fixtures.hpp"

namespace velmar::updater_testing {

namespace fs = std::filesystem;

using testing::run_or_throw;
using testing::shell_quote;

std::string base64(const std::string& bytes) {
    // The length counts the NUL: 3 bytes need 5 characters here and leave 4 after the trim.
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // trailing NUL
    return out;
}

MinisignKey make_minisign_key(const fs::path& dir, const std::string& name) {
    MinisignKey k;
    k.secret_file = dir / (name + ".key");
    auto pub = dir / (name + ".pub");
    run_or_throw("minisign -G -f -W -p " + shell_quote(pub) + " -s " + shell_quote(k.secret_file) +
                 " >/dev/null 2>&1");
    k.public_file_text = read_file(pub);
    return k;
}

std::string minisign_sign(const MinisignKey& key, const fs::path& file, bool legacy, const std::string& trusted_comment) {
    auto sig = fs::path(file.string() + ".minisig");
    // The comment goes between single quotes as it is, so it must not contain one.
    run_or_throw(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s " + shell_quote(key.secret_file) +
                 " -t '" + trusted_comment + "' -m " + shell_quote(file) + " -x " + shell_quote(sig) +
                 " >/dev/null 2>&1");
    return read_file(sig);
}

std::string zip_of(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::size_t total = 4096;
    // libarchive writes into this fixed buffer, so it is sized beforehand; a zip stores each name
    // twice, in the entry and in the central directory. One entry "a.txt" of 1000 bytes gives 4096
    // + 10 + 1000 + 256 = 5362.
    for (const auto& [name, data] : entries) total += name.size() * 2 + data.size() + 256;
    std::vector<char> buf(total);
    size_t used = 0;
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    archive_write_open_memory(a, buf.data(), buf.size(), &used);
    for (const auto& [name, data] : entries) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name.c_str());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0755);
        archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
        archive_write_header(a, e);
        archive_write_data(a, data.data(), data.size());
        archive_entry_free(e);
    }
    // Closing writes the central directory, so `used` is final only after it.
    archive_write_close(a);
    archive_write_free(a);
    return std::string(buf.data(), used);
}

std::string unreadable_zip() {
    // Starts with the signature of a zip's local file header, followed by 48 bytes of 0xff.
    auto decoded = decode_hex("504b0304" + std::string(96, 'f') +
                              "c300001314c716494f524b0a4d5a20696e7374616c4b0a4d5a20696e7374616c6c6572");
    return std::string(decoded.bytes.begin(), decoded.bytes.end());
}

std::string fake_elf(std::size_t payload, char fill) {
    // An ELF64 header takes 64 bytes, so a payload of 100 gives 164 in all; fields not set below
    // stay zero.
    std::string s(64, '\0');
    s[0] = 0x7F, s[1] = 'E', s[2] = 'L', s[3] = 'F';
    s[4] = 2;   // 64-bit
    s[5] = 1;   // little-endian
    s[6] = 1;
    s[16] = 3;  // position-independent executable
    // The machine field's low byte, x86-64; its high byte stays zero.
    s[18] = 0x3E;
    s += std::string(payload, fill);
    return s;
}

}  // namespace velmar::updater_testing
