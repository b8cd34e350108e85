#include "packer/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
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

bool holds_object(const fs::path& store, std::string_view id, std::uint64_t size) {
    struct stat st {};
    return ::lstat(object_file(store, id).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           static_cast<std::uint64_t>(st.st_size) == size;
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
            return velmar::file_error(errno);
        }
        if (n == 0) return velmar::Error("the source file ended early");
        done += static_cast<std::uint64_t>(n);
    }
    return true;
}

// The same through a buffer of this thread.
velmar::Status copy_through_buffer(int out, SourceRange src) {
    constexpr std::size_t kPiece = 256 * 1024;
    thread_local std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[kPiece]);
    for (std::uint64_t done = 0; done < src.length;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, src.length - done));
        ssize_t n = ::pread(src.fd, buf.get(), want, static_cast<off_t>(src.offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return velmar::file_error(errno);
        }
        if (n == 0) return velmar::Error("the source file ended early");
        const std::span<const std::uint8_t> part[] = {{buf.get(), static_cast<std::size_t>(n)}};
        if (int err = velmar::write_all_parts(out, part)) return velmar::file_error(err);
        done += static_cast<std::uint64_t>(n);
    }
    return {};
}

velmar::Status sync_store(const fs::path& store) {
    velmar::UniqueFd dir{::open(store.c_str(), velmar::kFolderFlags)};
    if (dir.fd < 0) return velmar::file_error(errno);
    if (::syncfs(dir.fd) != 0) return velmar::file_error(errno);
    return {};
}

}  // namespace

ObjectWriter::ObjectWriter(fs::path store, std::optional<fs::path> upstream)
    : store_(std::move(store)), upstream_(std::move(upstream)) {}

ObjectWriter::~ObjectWriter() { discard_since(0); }

velmar::Result<bool> ObjectWriter::needs_writing(std::string_view id, std::uint64_t size, std::string& hex,
                                                fs::path& target) {
    if (upstream_ && holds_object(*upstream_, id, size)) return false;
    hex = std::string(object_hex(id));
    target = object_file(store_, id);
    std::lock_guard lock(m_);
    if (written_.count(hex)) return false;
    if (holds_object(store_, id, size)) return false;
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return velmar::Error(ec.message());
    // The rename that publishes the object replaces a file, a link (never followed) or a pipe there; a
    // folder it cannot replace goes first.
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        fs::remove_all(target, ec);
        if (ec) return velmar::file_error(ec);
    }
    written_.insert(hex);
    return true;
}

bool ObjectWriter::flush_due(std::uint64_t size) {
    std::lock_guard lock(m_);
    unflushed_ += size;
    if (flushing_ || unflushed_ < kFlushEvery) return false;
    flushing_ = true;
    unflushed_ = 0;
    return true;
}

void ObjectWriter::unclaim(const std::string& hex) {
    std::lock_guard lock(m_);
    written_.erase(hex);
}

velmar::Status ObjectWriter::finish(velmar::UniqueFd& out, std::string hex, fs::path tmp, fs::path target,
                                    WriteBack write_back, std::uint64_t size) {
    // Sent on its way to the disk now, so that the flush before the manifest finds little left to wait for.
    // Written and waited for, the bytes go out as a flush's writes do, which the block layer does not
    // hold back as it holds back background write-back (there that left most of a large file to the
    // flush), and a failed write is known here; without the wait they go out in the background, and the
    // caller goes on at once.
    int err = 0;
    if (write_back == WriteBack::background) {
        (void)::sync_file_range(out.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    } else if (::sync_file_range(out.fd, 0, 0, SYNC_FILE_RANGE_WRITE_AND_WAIT) != 0) {
        err = errno;
    } else if (flush_due(size)) {
        // A disk that keeps a write cache makes a flush wait for all it holds: one now and then while
        // the run goes on (on one worker, the others carry on) leaves the last one less to wait for.
        if (::fdatasync(out.fd) != 0) err = errno;
        std::lock_guard lock(m_);
        flushing_ = false;
    }
    if (out.close_now() != 0 && err == 0) err = errno;
    if (err != 0) {
        ::unlink(tmp.c_str());
        unclaim(hex);
        return velmar::file_error(err);
    }
    std::lock_guard lock(m_);
    pending_.push_back({std::move(hex), std::move(tmp), std::move(target)});
    pending_bytes_ += size;
    return {};
}

velmar::Result<velmar::UniqueFd> ObjectWriter::open_pending(std::string_view id, std::uint64_t size, std::string& hex,
                                                             fs::path& target, fs::path& tmp) {
    auto needed = needs_writing(id, size, hex, target);
    if (!needed.ok()) return std::move(needed).error();
    if (!*needed) return velmar::UniqueFd{};
    tmp = target;
    tmp += ".tmp";
    // A fresh file: whatever an earlier run left at that name (a link among them) goes, and is never
    // written through.
    (void)::unlink(tmp.c_str());
    velmar::UniqueFd out;
    if (int err = velmar::open_regular(tmp, out, nullptr, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW)) {
        unclaim(hex);
        return open_error(tmp, err);
    }
    return out;
}

velmar::Status ObjectWriter::put(std::string_view id, std::span<const std::span<const std::uint8_t>> parts) {
    std::uint64_t size = 0;
    for (auto part : parts) size += part.size();
    std::string hex;
    fs::path target, tmp;
    auto opened = open_pending(id, size, hex, target, tmp);
    if (!opened.ok()) return std::move(opened).error();
    velmar::UniqueFd out = std::move(opened).value();
    if (!out) return {};
    if (int err = velmar::write_all_parts(out.fd, parts)) {
        ::unlink(tmp.c_str());
        unclaim(hex);
        return velmar::file_error(err);
    }
    return finish(out, std::move(hex), std::move(tmp), std::move(target), WriteBack::background, size);
}

velmar::Status ObjectWriter::copy_in(std::string_view id, SourceRange source) {
    std::string hex;
    fs::path target, tmp;
    auto opened = open_pending(id, source.length, hex, target, tmp);
    if (!opened.ok()) return std::move(opened).error();
    velmar::UniqueFd out = std::move(opened).value();
    if (!out) return {};
    bool kernel;
    {
        std::lock_guard lock(m_);
        kernel = copy_works_;
    }
    velmar::Status copied;
    if (kernel) {
        auto in_kernel = copy_range(out.fd, source, source.length);
        if (!in_kernel.ok()) {
            copied = std::move(in_kernel).error();
        } else if (!*in_kernel) {
            // Not tried again: the objects of a run all come from the same file systems.
            std::lock_guard lock(m_);
            copy_works_ = false;
            kernel = false;
        }
    }
    if (copied.ok() && !kernel) copied = copy_through_buffer(out.fd, source);
    if (!copied.ok()) {
        out.close_now();
        ::unlink(tmp.c_str());
        unclaim(hex);
        return copied;
    }
    return finish(out, std::move(hex), std::move(tmp), std::move(target), WriteBack::wait, source.length);
}

void ObjectWriter::discard_since(std::size_t mark) {
    while (pending_.size() > mark) {
        ::unlink(pending_.back().tmp.c_str());
        written_.erase(pending_.back().hex);
        pending_.pop_back();
    }
    if (pending_.empty()) pending_bytes_ = 0;
}

velmar::Status ObjectWriter::publish_pending(bool last_flush) {
    if (pending_.empty()) return {};
    VELMAR_CHECK(sync_store(store_));
    std::size_t done = 0;
    velmar::Status renamed;
    for (; done < pending_.size() && renamed.ok(); ++done) renamed = rename_over(pending_[done].tmp, pending_[done].target);
    if (!renamed.ok()) --done;
    // Under its name now: found by a metadata query, never written again.
    for (std::size_t i = 0; i < done; ++i) written_.erase(pending_[i].hex);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(done));
    if (!renamed.ok()) return renamed;
    pending_bytes_ = 0;
    if (last_flush) VELMAR_CHECK(sync_store(store_));
    return {};
}

velmar::Status ObjectWriter::publish() { return publish_pending(true); }

velmar::Status ObjectWriter::publish_due() {
    // The renames need no flush of their own yet: an object whose rename is lost is written again, and
    // the last publish flushes every rename before a manifest names them.
    if (pending_bytes_ < kPublishEvery) return {};
    return publish_pending(false);
}

void ObjectWriter::keep_whole() {
    if (!publish_pending(true).ok()) discard_since(0);
}

velmar::Status put_object(const fs::path& store, std::string_view id,
                          std::span<const std::span<const std::uint8_t>> parts,
                          const std::optional<fs::path>& upstream) {
    ObjectWriter writer(store, upstream);
    VELMAR_CHECK(writer.put(id, parts));
    return writer.publish();
}

}  // namespace kitpress
