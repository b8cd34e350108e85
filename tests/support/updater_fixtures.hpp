#pragma once
// Fixtures for the self-update tests: keys and signatures made by the minisign tool, and packages.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/foundation_fixtures.hpp"

namespace velmar::updater_testing {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::string base64(const std::string& bytes);

// A key pair made by `minisign -G` (no password).
struct MinisignKey {
    std::filesystem::path secret_file;
    std::string public_file_text;
    std::string pubkey_b64() const { return base64(public_file_text); }
};
MinisignKey make_minisign_key(const std::filesystem::path& dir, const std::string& name);
// The signature file text of `minisign -S` over file (legacy form with -l).
std::string minisign_sign(const MinisignKey& key, const std::filesystem::path& file, bool legacy,
                          const std::string& trusted_comment = "timestamp:1 file:update");

// A zip archive (written by libarchive) holding these named files.
std::string zip_of(const std::vector<std::pair<std::string, std::string>>& entries);

// Zip-looking bytes whose first entry header libarchive cannot read, and that it gives no error text for.
std::string unreadable_zip();

// A synthetic ELF executable of the given payload size (enough for the package sniffer).
std::string fake_elf(std::size_t payload, char fill = 'x');

}  // namespace velmar::updater_testing
