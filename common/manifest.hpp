#pragma once
// The release manifest shared by the packer (which writes it) and the launcher (which reads it and keeps
// the installed copy). The JSON key order at every level is the declaration order below.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace velmar {

enum class Platform { Windows, Macos };

// "windows" / "macos": the only texts the reader accepts.
std::string_view platform_name(Platform platform);

struct PlatformTotals {
    std::uint64_t bytes = 0;
    std::uint64_t files = 0;
    bool operator==(const PlatformTotals&) const = default;
};

struct Totals {
    PlatformTotals windows;
    PlatformTotals macos;
    bool operator==(const Totals&) const = default;
};

struct Destination {
    Platform platform = Platform::Windows;
    std::string path;        // relative to the install root, "/"-separated
    std::uint32_t mode = 0;  // Unix mode bits, regular-file type included
    bool operator==(const Destination&) const = default;
};

struct Blob {
    std::string hash;  // object id of the whole content
    std::uint64_t size = 0;
    std::optional<std::vector<std::string>> chunks;  // concatenation in order is the content
    std::optional<std::string> bundle;               // bundle holding the content as one member
    std::vector<Destination> destinations;
    bool operator==(const Blob&) const = default;
};

struct BundleMember {
    std::string name;  // informative only, never a destination path
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
    bool operator==(const BundleMember&) const = default;
};

struct Bundle {
    std::string hash;
    std::uint64_t size = 0;
    std::vector<BundleMember> members;
    bool operator==(const Bundle&) const = default;
};

struct Manifest {
    std::string version;
    std::string created_at;  // "createdAt"
    std::vector<Platform> platforms;
    std::string chunk_store_base;  // "chunkStoreBase"
    Totals totals;
    std::vector<Blob> blobs;
    std::vector<Bundle> bundles;
    bool operator==(const Manifest&) const = default;
};

// Strict reader: exactly one JSON value (only JSON white space after it), nesting at most 127 deep,
// duplicate known keys refused, unknown keys skipped, exact integer widths, records also accepted as
// arrays of their values, and every object id of the form "b3:" + 64 lowercase hex digits.
// Errors read like "missing field `size` at line 4 column 5".
Result<Manifest> parse_manifest_json(std::string_view bytes);

// Writer: 2-space pretty JSON, keys in declaration order, absent options left out, no final newline.
// Fails only on text that is not valid UTF-8 (which no reader could take back).
Result<std::string> serialize_manifest(const Manifest& manifest);

// Adds each blob's size and one file to the totals of every destination's platform.
Totals compute_totals(const std::vector<Blob>& blobs);

}  // namespace velmar
