#pragma once
// Free space of the volume that holds a folder. A test gives the application a measurement of its own.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "common/error.hpp"

namespace velmar::platform {

// Free bytes of the volume holding `folder` that this process may use: blocks the volume reserves for the
// superuser are not counted. Failure: "query free space at {}" over the system's error.
Result<std::uint64_t> volume_free_bytes(const std::filesystem::path& folder);

// A measurement in place of volume_free_bytes (tests).
using FreeSpaceProbe = std::function<Result<std::uint64_t>(const std::filesystem::path&)>;

}  // namespace velmar::platform
