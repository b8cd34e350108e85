#pragma once
// Free space of the volume that holds a folder. Tests replace the measurement with a fixed answer.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "common/error.hpp"

namespace velmar::platform {

// Free bytes of the whole volume holding `folder` (blocks reserved for the superuser included, as the
// volume's own free count has them). Failure: "query free space at {}" over the system's error.
Result<std::uint64_t> volume_free_bytes(const std::filesystem::path& folder);

// Replaces the measurement for the whole process (nullptr restores the real one).
using FreeSpaceProbe = std::function<Result<std::uint64_t>(const std::filesystem::path&)>;
void set_free_space_probe(FreeSpaceProbe probe);

}  // namespace velmar::platform
