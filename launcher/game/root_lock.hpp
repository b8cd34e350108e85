#pragma once
// An install root held by one launcher process at a time: installs, repairs, verifications and
// uninstalls of one folder never overlap, whichever process or channel runs them. The hold is an
// advisory lock file in the root, made when it is taken and removed when it is let go.

#include <filesystem>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "common/error.hpp"
#include "launcher/game/paths.hpp"
#include "launcher/platform/file_lock.hpp"

namespace velmar::game {

inline constexpr std::string_view kRootLockName = ".velmar-install.lock";

enum class RootMissing { create, skip };

// Waits until no other process holds the root, then holds it. With `skip`, a root that does not exist
// is not made and nothing is held (there is nothing in it to guard). Failure: the lock file's error.
asio::awaitable<Result<std::optional<platform::FileLock>>> hold_install_root(std::filesystem::path root, Channel channel,
                                                                             RootMissing missing);

}  // namespace velmar::game
