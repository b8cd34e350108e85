/*
 * Gives a test a small file system on a temporary folder: a tmpfs through the mount call, or an
 * ext4 image through the mkfs.ext4 and mount tools. Both factories build the object only after
 * mounting has succeeded, so the destructor has a mount to detach. Filling measures the free space
 * and takes the excess with one file, which release deletes. A test that may not mount can rerun
 * itself in a namespace where it may.
 */
#include "tests/support/small_disk.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/foundation_fixtures.hpp"

namespace velmar::testing {

namespace fs = std::filesystem;

namespace {
constexpr const char* kInOwnNamespace = "VELMAR_TEST_OWN_MOUNT_NAMESPACE";
const char* filler_name() { return ".filler"; }
}  // namespace

std::unique_ptr<SmallDisk> SmallDisk::mount(std::uint64_t bytes) {
    auto dir = std::make_unique<TempDir>();
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", dir->path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) return nullptr;
    return std::unique_ptr<SmallDisk>(new SmallDisk(std::move(dir)));
}

std::unique_ptr<SmallDisk> SmallDisk::mount_ext4(std::uint64_t bytes, unsigned reserved_percent) {
    auto image_dir = std::make_unique<TempDir>();
    const fs::path image = image_dir->path() / "volume.img";
    {
        const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return nullptr;
        const int rc = ::ftruncate(fd, static_cast<off_t>(bytes));
        ::close(fd);
        if (rc != 0) return nullptr;
    }
    const std::string mkfs = "mkfs.ext4 -q -F -m " + std::to_string(reserved_percent) + " " + shell_quote(image) +
                             " >/dev/null 2>&1";
    if (std::system(mkfs.c_str()) != 0) return nullptr;
    auto dir = std::make_unique<TempDir>();
    const std::string mount = "mount -o loop,nosuid,nodev " + shell_quote(image) + " " + shell_quote(dir->path()) +
                              " >/dev/null 2>&1";
    if (std::system(mount.c_str()) != 0) return nullptr;
    auto disk = std::unique_ptr<SmallDisk>(new SmallDisk(std::move(dir)));
    // The image backs the mount, so its folder must live as long as the object; the destructor's
    // body unmounts before either folder is removed.
    disk->image_dir_ = std::move(image_dir);
    return disk;
}

// Unmounted before its folder goes.
SmallDisk::~SmallDisk() { ::umount2(path_.c_str(), MNT_DETACH); }

std::uint64_t SmallDisk::available() const {
    struct statvfs st {};
    if (::statvfs(path_.c_str(), &st) != 0) throw std::runtime_error("statvfs " + path_.string());
    // f_bavail leaves out the blocks reserved for the superuser and counts in units of f_frsize.
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

void SmallDisk::fill_leaving(std::uint64_t left) {
    const std::uint64_t free = available();
    if (free <= left) return;
    const int fd = ::open((path_ / filler_name()).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("filler");
    // Allocates real blocks, where a longer file length alone would take none: with 1,000,000
    // bytes free and 4096 to leave, the filler gets 995,904.
    const int rc = ::posix_fallocate(fd, 0, static_cast<off_t>(free - left));
    ::close(fd);
    if (rc != 0) throw std::runtime_error("fallocate filler");
}

void SmallDisk::release() { fs::remove(path_ / filler_name()); }

void SmallDisk::make_read_only() {
    // A remount sets the flags anew, so nosuid and nodev are given again.
    if (::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) != 0)
        throw std::runtime_error("remount read-only " + path_.string());
}

std::optional<bool> rerun_test_in_own_mount_namespace() {
    // Set by the command below: the inner run stops here instead of starting another.
    if (std::getenv(kInOwnNamespace)) return std::nullopt;
    // A trial run, so that a missing right to make namespaces is not reported as a failed test.
    if (std::system("unshare -rm true >/dev/null 2>&1") != 0) return std::nullopt;
    std::error_code ec;
    // Resolved in this process, since in the shell the same link would name the shell.
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
    const std::string command = "unshare -rm env " + std::string(kInOwnNamespace) + "=1 " + shell_quote(self) +
                                " --gtest_filter=" + shell_quote(filter);
    return std::system(command.c_str()) == 0;
}

}  // namespace velmar::testing
