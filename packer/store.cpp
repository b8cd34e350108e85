#include "packer/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "common/file_io.hpp"
#include "packer/fsio.hpp"

namespace kitpress {

namespace fs = std::filesystem;

std::string_view object_hex(std::string_view id) {
    while (id.starts_with("b3:")) id.remove_prefix(3);
    return id;
}

fs::path object_file(const fs::path& store, std::string_view id) {
    std::string_view hex = object_hex(id);
    return store / std::string(hex.substr(0, 2)) / std::string(hex);
}

bool has_object(const fs::path& store, std::string_view id) {
    struct stat st {};
    return ::stat(object_file(store, id).c_str(), &st) == 0;
}

namespace {

// Copies size bytes from the source range in the kernel. False (nothing written) when the file systems
// cannot copy between these files; an error for any other failure.
velmar::Result<bool> copy_range(int out, SourceRange src, std::uint64_t size) {
    auto off = static_cast<loff_t>(src.offset);
    std::uint64_t done = 0;
    while (done < size) {
        ssize_t n = ::copy_file_range(src.fd, &off, out, nullptr, static_cast<std::size_t>(size - done), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (done == 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL ||
                              errno == EBADF || errno == EPERM))
                return false;
            return os_error(errno);
        }
        if (n == 0) return velmar::Error("the source file ended early");
        done += static_cast<std::uint64_t>(n);
    }
    return true;
}

velmar::Status sync_store(const fs::path& store) {
    velmar::UniqueFd dir{::open(store.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd < 0) return os_error(errno);
    if (::syncfs(dir.fd) != 0) return os_error(errno);
    return {};
}

}  // namespace

ObjectWriter::ObjectWriter(fs::path store, std::optional<fs::path> upstream)
    : store_(std::move(store)), upstream_(std::move(upstream)) {}

ObjectWriter::~ObjectWriter() = default;

velmar::Status ObjectWriter::put(std::string_view id, std::span<const std::span<const std::uint8_t>> parts,
                                 std::optional<SourceRange> source) {
    if (upstream_ && has_object(*upstream_, id)) return {};
    std::string hex(object_hex(id));
    if (written_.count(hex)) return {};
    const fs::path target = object_file(store_, id);
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0) return {};
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return velmar::Error(ec.message());
    fs::path tmp = target;
    tmp += ".tmp";
    velmar::UniqueFd out{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
    if (out.fd < 0) return os_error(errno);
    std::uint64_t size = 0;
    for (auto part : parts) size += part.size();
    bool copied = false;
    if (source && copy_works_ && size > 0) {
        auto r = copy_range(out.fd, *source, size);
        if (!r.ok()) {
            ::unlink(tmp.c_str());
            return std::move(r).error();
        }
        copied = *r;
        copy_works_ = copied;
    }
    velmar::Status written;
    if (!copied)
        if (int err = velmar::write_all_parts(out.fd, parts)) written = os_error(err);
    // Sent on its way to the disk now, so that the flush before the manifest finds little left to wait for.
    if (written.ok()) (void)::sync_file_range(out.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    if (written.ok() && out.close_now() != 0) written = os_error(errno);
    if (!written.ok()) {
        ::unlink(tmp.c_str());
        return written;
    }
    pending_.push_back({hex, std::move(tmp), target});
    written_.insert(std::move(hex));
    return {};
}

void ObjectWriter::discard_since(std::size_t mark) {
    while (pending_.size() > mark) {
        ::unlink(pending_.back().tmp.c_str());
        written_.erase(pending_.back().hex);
        pending_.pop_back();
    }
}

velmar::Status ObjectWriter::publish() {
    if (pending_.empty()) return {};
    VELMAR_CHECK(sync_store(store_));
    for (const auto& p : pending_) VELMAR_CHECK(rename_over(p.tmp, p.target));
    VELMAR_CHECK(sync_store(store_));
    pending_.clear();
    written_.clear();
    return {};
}

velmar::Status put_object(const fs::path& store, std::string_view id,
                          std::span<const std::span<const std::uint8_t>> parts,
                          const std::optional<fs::path>& upstream) {
    ObjectWriter writer(store, upstream);
    VELMAR_CHECK(writer.put(id, parts));
    return writer.publish();
}

}  // namespace kitpress
