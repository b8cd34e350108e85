#pragma once
// A small file system of its own for a test that fills the disk: a tmpfs mounted on a fresh folder.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "tests/support/foundation_fixtures.hpp"

namespace velmar::testing {

class SmallDisk {
public:
    // A tmpfs of `bytes`; none when this process may not mount one.
    static std::unique_ptr<SmallDisk> mount(std::uint64_t bytes);
    // An ext4 volume of `bytes` (a sparse image, loop-mounted) that keeps `reserved_percent` of its
    // blocks for the superuser; none when this process may not make or mount one.
    static std::unique_ptr<SmallDisk> mount_ext4(std::uint64_t bytes, unsigned reserved_percent);
    ~SmallDisk();  // unmounted and its folder removed
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::uint64_t available() const;
    // A file of its own takes every free byte but `left`; release() frees them again.
    void fill_leaving(std::uint64_t left);
    void release();
    // Remounted read-only: every write, folder or lock file made in it fails with EROFS.
    void make_read_only();

private:
    explicit SmallDisk(std::unique_ptr<TempDir> dir) : dir_(std::move(dir)), path_(dir_->path()) {}
    std::unique_ptr<TempDir> dir_;
    std::filesystem::path path_;
    std::unique_ptr<TempDir> image_dir_;  // the ext4 volume's image, when it is one
};

// Runs the current test again, alone, in a user and mount namespace of its own (`unshare -rm`), where the
// program may mount. None when that is not possible here (or this already is that run); else whether the
// run passed. Its output goes to this program's.
std::optional<bool> rerun_test_in_own_mount_namespace();

}  // namespace velmar::testing
