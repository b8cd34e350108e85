#pragma once
// Which objects of a release the channel's local cache lacks, their estimated weight, and whether the
// install root's volume has room for them. Synchronous, stateless.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/manifest.hpp"
#include "launcher/platform/disk_space.hpp"

namespace velmar::game {

struct DownloadPlan {
    std::vector<std::string> missing;  // object ids, each once
    std::uint64_t bytes = 0;           // sum of the estimates of the missing ids
    std::uint32_t count = 0;           // missing.size()
};

struct DiskSpaceCheck {
    std::uint64_t needed = 0;     // 2 x bytes + 256 MiB, saturating
    std::uint64_t available = 0;  // free bytes of the root's volume (or its nearest existing ancestor's)
    bool sufficient = false;      // available >= needed
};

inline constexpr std::uint64_t kDiskHeadroom = 268'435'456;

// Windows objects only. A file at an object's path (a link followed) counts as present, whatever it
// holds; anything else there (a pipe, a socket, a folder) counts as missing.
DownloadPlan plan_missing_objects(const std::filesystem::path& root, const Manifest& manifest);

// Measured with `measure`, or the volume's own count without one. Errors: "no existing ancestor for {}",
// or "query free space at {}" over the system's error.
Result<DiskSpaceCheck> check_disk_space(const std::filesystem::path& root, std::uint64_t bytes,
                                        const platform::FreeSpaceProbe& measure = {});

// 2 x bytes + 256 MiB, each step stopping at the 64-bit maximum.
std::uint64_t disk_space_needed(std::uint64_t bytes);

}  // namespace velmar::game
