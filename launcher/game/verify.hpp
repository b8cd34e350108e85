#pragma once
// Installed-file verification: compares files under an install root with a manifest. Reads only.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/hash.hpp"  // hash_file
#include "common/manifest.hpp"

namespace velmar::game {

struct VerifyResult {
    std::uint64_t checked = 0;            // destinations examined
    std::vector<std::string> mismatches;  // blob hashes whose destination is missing or differs, in order
};

// Every destination of the platform, in manifest order; a missing file (or an invalid path) is listed,
// and so is a pipe, socket or device in a file's place; a file that exists but cannot be hashed fails
// the whole call.
Result<VerifyResult> verify_install(const std::filesystem::path& root, const Manifest& manifest, Platform platform);

// Whether the first destination of the platform whose path ends with `suffix` holds its blob's bytes.
Result<bool> verify_file_by_suffix(const std::filesystem::path& root, const Manifest& manifest, Platform platform,
                                   std::string_view suffix);

// "VavurInvoker.swf" against the installed manifest; fails when there is none.
Result<bool> integrity_check(const std::filesystem::path& root);

}  // namespace velmar::game
