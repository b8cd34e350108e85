#pragma once
// The release manifest and its detached signature, written into the output folder.

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>

#include "common/error.hpp"
#include "common/manifest.hpp"
#include "packer/pack.hpp"
#include "packer/sign.hpp"

namespace kitpress {

// RFC 3339 in UTC to the second: 2024-06-10T14:03:27Z.
std::string format_created_at(std::time_t when);

velmar::Manifest build_manifest(const PackResult& result, const std::string& version,
                                const std::string& chunk_store_base, std::time_t now);

// "wrote {} ({} blobs, {} bundles, win {:.2} GB / {} files) + .sig"
std::string summary_line(const std::filesystem::path& manifest_path, const velmar::Manifest& manifest);

// Writes "manifest-<version>.json" and its ".sig" beside it, each through a temporary sibling and a
// rename, then prints the summary line to progress. The key is read and checked by the caller before
// anything is written, so a bad key never leaves a new manifest beside an old signature.
velmar::Status write_signed_manifest(const PackResult& result, const std::filesystem::path& output,
                                     const std::string& version, const std::string& chunk_store_base,
                                     const SigningKey& key, std::FILE* progress = stderr);

}  // namespace kitpress
