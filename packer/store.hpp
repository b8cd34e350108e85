#pragma once
// The content-addressed object store: <store>/<first two hex digits>/<64 hex digits>.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "common/error.hpp"

namespace kitpress {

// The id's hex digits: every leading "b3:" removed.
std::string_view object_hex(std::string_view id);
std::filesystem::path object_file(const std::filesystem::path& store, std::string_view id);

// True exactly when a metadata query of the object's path succeeds; content and size are not looked at.
bool has_object(const std::filesystem::path& store, std::string_view id);

// Stores an object given as parts laid back to back. Nothing is written when the upstream store or the
// store already holds it; otherwise it goes to "<hex>.tmp", is flushed to disk and renamed into place.
velmar::Status put_object(const std::filesystem::path& store, std::string_view id,
                          std::span<const std::span<const std::uint8_t>> parts,
                          const std::optional<std::filesystem::path>& upstream);

}  // namespace kitpress
