#pragma once
// Removes from a channel's object cache the objects that the newly installed release no longer uses.

#include <cstdint>
#include <filesystem>

#include "common/error.hpp"
#include "common/manifest.hpp"

namespace velmar::game {

// Keeps every chunk and bundle of either platform and every name ending ".tmp"; looks only at entries
// one level below "_cas", never at links: files the release does not use go, pipes and sockets go, and
// a folder goes where a needed object's file should be. Returns the number deleted; a failed deletion
// is "rm {}" over the cause.
Result<std::uint64_t> prune_object_store(const std::filesystem::path& root, const Manifest& manifest);

}  // namespace velmar::game
