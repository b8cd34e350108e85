#pragma once
// The release manifest shared by the packer (which writes it) and the launcher (which reads it and keeps
// the installed copy). The JSON key order at every level is the declaration order below.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/object_id.hpp"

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
    ObjectId hash;  // object id of the whole content
    std::uint64_t size = 0;
    std::optional<std::vector<std::string>> chunks;  // concatenation in order is the content
    std::optional<ObjectId> bundle;                  // bundle holding the content as one member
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
    ObjectId hash;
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
// The same for a text handed over whole: as its records are read, the part of the text read is given
// back to the system, so that a large manifest's text and its records are never both held in full.
Result<Manifest> parse_manifest_json_owned(std::string&& bytes);

// Writer: 2-space pretty JSON, keys in declaration order, absent options left out, no final newline.
// Fails only on text that is not valid UTF-8 (which no reader could take back).
Result<std::string> serialize_manifest(const Manifest& manifest);

// The same text handed to `sink` a piece at a time (about 1 MiB each), so that it is never held whole;
// the first failure of the sink, or the writer's own, ends it (pieces already sent stay sent).
using ManifestSink = std::function<Status(std::string_view)>;
Status write_manifest_text(const Manifest& manifest, const ManifestSink& sink);

// Adds each blob's size and one file to the totals of every destination's platform.
Totals compute_totals(const std::vector<Blob>& blobs);

}  // namespace velmar
