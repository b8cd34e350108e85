#include "launcher/game/assemble.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/hash.hpp"
#include "launcher/game/paths.hpp"
#include "launcher/logging/log.hpp"

namespace velmar::game {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kModule = "velmar_launcher_lib::game::assemble";
constexpr std::size_t kMaxListedFailures = 20;

std::atomic<std::uint64_t> g_tmp_counter{0};

Error os_error(int err) { return Error(std::strerror(err)); }
Error os_error(const std::error_code& ec) { return Error(ec.message()); }

// A file descriptor closed when it goes out of scope.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

bool entry_exists(const fs::path& p) {  // links count, not followed
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

Status write_all(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

// Reads up to size bytes at the current position; fewer only at the end of the file.
Result<std::size_t> read_full(int fd, void* data, std::size_t size) {
    char* p = static_cast<char*>(data);
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::read(fd, p + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

Result<std::vector<unsigned char>> read_whole(int fd) {
    std::vector<unsigned char> out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    unsigned char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        if (n == 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

Result<Fd> create_tmp(const fs::path& tmp) {
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) return os_error(errno).context("create " + tmp.string());
    return fd;
}

std::string bundle_context(const std::string& bundle_id) {
    return fmt::format("purged corrupt bundle {} from the local cache; it will be re-downloaded", bundle_id);
}

// The chunk source: chunks concatenated in order into the temporary file, hashed on the way.
Status write_from_chunks(const fs::path& root, const Blob& blob, const fs::path& tmp) {
    Fd out = VELMAR_TRY(create_tmp(tmp));
    Blake3Hasher hasher;
    for (const auto& chunk : *blob.chunks) {
        auto path = object_path(root, chunk);
        Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!in) return os_error(errno).context("open chunk " + path.string());
        auto bytes = VELMAR_TRY(read_whole(in.get()));
        hasher.update(bytes.data(), bytes.size());
        VELMAR_CHECK(write_all(out.get(), bytes.data(), bytes.size()));
    }
    if (::fsync(out.get()) != 0) return os_error(errno).context("flushing " + tmp.string());
    out.reset();
    std::string got = object_id_from_digest(hasher.finalize());
    if (got == blob.hash) return {};
    std::error_code ec;
    fs::remove(tmp, ec);
    auto purged = purge_corrupt_objects(root, *blob.chunks);
    if (!purged.empty()) {
        return Error(fmt::format("reassembly hash mismatch for blob {}: got {}. Purged {} corrupt chunk(s) from the local "
                                 "cache; they will be re-downloaded",
                                 blob.hash, got, purged.size()));
    }
    return Error(fmt::format("reassembly hash mismatch for blob {}: got {}. Every chunk matches its hash, so the local "
                             "cache is intact and the manifest is inconsistent",
                             blob.hash, got));
}

// Steps of the bundle source after the index lookup; any failure here leads to a check of the bundle.
Status write_from_bundle_object(const fs::path& root, const Blob& blob, const Bundle& bundle, const std::string& dest,
                                const fs::path& tmp) {
    auto path = object_path(root, bundle.hash);
    Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return os_error(errno).context("open bundle " + path.string());

    std::vector<const BundleMember*> candidates;
    for (const auto& m : bundle.members)
        if (m.size == blob.size) candidates.push_back(&m);
    if (candidates.empty())
        return Error(fmt::format("bundle {} has no member of size {} for destination {}", bundle.hash, blob.size, dest));

    // A size larger than the bundle itself can never be read whole: fail as the reads below would,
    // without first taking a buffer of that size.
    struct stat st {};
    if (::fstat(in.get(), &st) == 0 && blob.size > static_cast<std::uint64_t>(st.st_size)) {
        for (const auto* m : candidates)
            if (m->name == dest) return Error("failed to fill whole buffer");
        return Error("failed to fill whole buffer")
            .context(fmt::format("read {} bytes at offset {} from bundle {}", candidates[0]->size, candidates[0]->offset,
                                 bundle.hash));
    }
    std::vector<unsigned char> buf(static_cast<std::size_t>(blob.size));
    auto seek = [&](std::uint64_t offset) -> Status {
        if (::lseek(in.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return os_error(errno);
        return {};
    };
    bool selected = false;

    // Name pass: only the first member named like the destination, and only if its bytes are right.
    for (const auto* m : candidates) {
        if (m->name != dest) continue;
        VELMAR_CHECK(seek(m->offset));
        auto n = VELMAR_TRY(read_full(in.get(), buf.data(), buf.size()));
        if (n != buf.size()) return Error("failed to fill whole buffer");
        selected = object_id_of(std::span<const std::uint8_t>(buf.data(), buf.size())) == blob.hash;
        break;
    }
    // Content pass: the first member of the right size whose bytes hash to the blob.
    if (!selected) {
        for (const auto* m : candidates) {
            VELMAR_CHECK(seek(m->offset));
            auto n = read_full(in.get(), buf.data(), buf.size());
            if (!n.ok() || *n != buf.size()) {
                Error cause = n.ok() ? Error("failed to fill whole buffer") : std::move(n).error();
                return std::move(cause).context(
                    fmt::format("read {} bytes at offset {} from bundle {}", m->size, m->offset, bundle.hash));
            }
            if (object_id_of(std::span<const std::uint8_t>(buf.data(), buf.size())) == blob.hash) {
                selected = true;
                break;
            }
        }
    }
    if (!selected) {
        return Error(fmt::format("bundle {} has {} candidate(s) of size {} but none hash to {} (destination {})",
                                 bundle.hash, candidates.size(), blob.size, blob.hash, dest));
    }
    Fd out = VELMAR_TRY(create_tmp(tmp));
    VELMAR_CHECK(write_all(out.get(), buf.data(), buf.size()));
    if (::fsync(out.get()) != 0) return os_error(errno).context("flushing " + tmp.string());
    return {};
}

Status write_from_bundle(const fs::path& root, const Blob& blob, const std::map<std::string, const Bundle*>& index,
                         const std::string& dest, const fs::path& tmp) {
    auto it = index.find(*blob.bundle);
    if (it == index.end()) return Error(fmt::format("blob references missing bundle {}", *blob.bundle));
    auto st = write_from_bundle_object(root, blob, *it->second, dest, tmp);
    if (st.ok()) return st;
    Error err = std::move(st).error();
    auto purged = purge_corrupt_objects(root, {*blob.bundle});
    if (!purged.empty()) err.context(bundle_context(*blob.bundle));
    return err;
}

// Linux stand-in for the read-only attribute: the owner write bit.
void apply_read_only(const fs::path& path, std::uint32_t mode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;
    mode_t perms = st.st_mode & 07777;
    perms = (mode & 0200) ? (perms | S_IWUSR) : (perms & ~static_cast<mode_t>(S_IWUSR));
    (void)::chmod(path.c_str(), perms);
}

bool is_tar(std::string_view path) { return path.size() >= 4 && path.substr(path.size() - 4) == ".tar"; }

fs::path without_tar(const fs::path& p) {
    std::string s = p.string();
    return fs::path(s.substr(0, s.size() - 4));
}

Status materialize(const fs::path& root, const Blob& blob, const Destination& d,
                   const std::map<std::string, const Bundle*>& index) {
    auto local = destination_path(root, d.path);
    if (!local) return Error(fmt::format("invalid destination path {}: it would leave the install root", d.path));
    const bool tar = is_tar(d.path);

    if (entry_exists(*local)) {
        auto id = hash_file(*local);
        if (id.ok() && *id == blob.hash) {
            if (tar && !entry_exists(without_tar(*local))) return unpack_tar_archive(*local);
            return {};
        }
    }

    fs::path parent = local->parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) return os_error(ec).context("mkdir " + parent.string());
    }

    std::string name = local->has_filename() ? local->filename().string() : std::string("blob");
    fs::path tmp = parent / fmt::format(".{}.{}.{}.velmar-tmp", name, ::getpid(), g_tmp_counter.fetch_add(1));

    if (blob.chunks) {
        VELMAR_CHECK(write_from_chunks(root, blob, tmp));
    } else if (blob.bundle) {
        VELMAR_CHECK(write_from_bundle(root, blob, index, d.path, tmp));
    } else {
        return Error(fmt::format("blob {} has neither chunks nor bundle", blob.hash));
    }

    auto on_disk = hash_file(tmp);
    if (!on_disk.ok()) return std::move(on_disk).error().context(fmt::format("re-reading {} to verify the write", tmp.string()));
    if (*on_disk != blob.hash) {
        std::error_code ec;
        fs::remove(tmp, ec);
        return Error(fmt::format("post-write verification failed: expected {}, the bytes on disk hash to {}", blob.hash,
                                 *on_disk));
    }

    VELMAR_CHECK(rename_into_place(tmp, *local));

    apply_read_only(*local, d.mode);

    if (tar) return unpack_tar_archive(*local);
    return {};
}

// ---------------------------------------------------------------------------------------------
// Tar unpacking.

struct ArchiveDeleter {
    void operator()(struct archive* a) const { archive_read_free(a); }
};
struct DiskDeleter {
    void operator()(struct archive* a) const { archive_write_free(a); }
};

// An entry name made relative: root and drive prefixes dropped, "." parts removed. None when a part is "..".
std::optional<std::vector<std::string>> clean_entry_name(std::string_view name) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    bool first = true;
    while (start <= name.size()) {
        std::size_t end = name.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = name.size();
        std::string_view part = name.substr(start, end - start);
        bool drive = first && part.size() == 2 && part[1] == ':' &&
                     ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'));
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != "." && !drive) parts.emplace_back(part);
        first = false;
        start = end + 1;
    }
    return parts;
}

// A symbolic link stays inside the folder when its target is relative and never goes up: every link then
// resolves below its own folder, whatever other links it passes through.
bool symlink_stays_inside(std::string_view target) {
    if (target.empty() || target.front() == '/' || target.front() == '\\') return false;
    if (target.size() >= 2 && target[1] == ':') return false;
    std::size_t start = 0;
    while (start <= target.size()) {
        std::size_t end = target.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = target.size();
        if (target.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

fs::path join_parts(const fs::path& base, const std::vector<std::string>& parts) {
    fs::path p = base;
    for (const auto& s : parts) p /= s;
    return p;
}

std::string archive_message(struct archive* a) {
    const char* s = archive_error_string(a);
    return s ? s : "unknown archive error";
}

// Every entry of the open archive into `staging`.
Status extract_entries(struct archive* in, const fs::path& staging) {
    std::unique_ptr<struct archive, DiskDeleter> disk(archive_write_disk_new());
    // No permissions beyond the umask, no owners: the tar's modes do not grant set-id bits.
    archive_write_disk_set_options(disk.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    for (;;) {
        struct archive_entry* entry = nullptr;
        int r = archive_read_next_header(in, &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return Error(archive_message(in));
        const char* raw_name = archive_entry_pathname(entry);
        std::string name = raw_name ? raw_name : "";
        auto parts = clean_entry_name(name);
        if (!parts || parts->empty()) {  // a ".." component, or nothing left of the name
            archive_read_data_skip(in);
            continue;
        }
        auto type = archive_entry_filetype(entry);
        const char* hardlink = archive_entry_hardlink(entry);
        if (hardlink) {
            auto target = clean_entry_name(hardlink);
            if (!target || target->empty())
                return Error(fmt::format("entry {} links to {} outside the target folder", name, hardlink));
            archive_entry_set_hardlink(entry, join_parts(staging, *target).c_str());
        } else if (type == AE_IFLNK) {
            const char* link = archive_entry_symlink(entry);
            if (!link || !symlink_stays_inside(link))
                return Error(fmt::format("entry {} links to {} outside the target folder", name, link ? link : ""));
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            archive_read_data_skip(in);  // devices, fifos and sockets are never created
            continue;
        }
        archive_entry_set_pathname(entry, join_parts(staging, *parts).c_str());
        r = archive_write_header(disk.get(), entry);
        if (r < ARCHIVE_WARN) return Error(fmt::format("{}: {}", name, archive_message(disk.get())));
        if (archive_entry_size(entry) > 0 || type == AE_IFREG) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            for (;;) {
                r = archive_read_data_block(in, &block, &size, &offset);
                if (r == ARCHIVE_EOF) break;
                if (r < ARCHIVE_WARN) return Error(archive_message(in));
                if (archive_write_data_block(disk.get(), block, size, offset) < ARCHIVE_WARN)
                    return Error(fmt::format("{}: {}", name, archive_message(disk.get())));
            }
        }
        if (archive_write_finish_entry(disk.get()) < ARCHIVE_WARN)
            return Error(fmt::format("{}: {}", name, archive_message(disk.get())));
    }
    if (archive_write_close(disk.get()) < ARCHIVE_WARN) return Error(archive_message(disk.get()));
    return {};
}

}  // namespace

Status rename_into_place(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0)
        return os_error(errno).context(fmt::format("rename {} → {}", from.string(), to.string()));
    return {};
}

std::vector<std::string> purge_corrupt_objects(const fs::path& root, const std::vector<std::string>& ids) {
    std::vector<std::string> purged;
    for (const auto& id : ids) {
        if (!is_object_id(id)) continue;  // its path could lie outside the cache
        auto path = object_path(root, id);
        auto got = hash_file(path);
        if (got.ok() && *got == id) continue;
        if (::unlink(path.c_str()) != 0) continue;  // nothing there to delete: nothing to report
        log::warn(kModule, "cached chunk no longer matches its hash, purged for re-download",
                  {{"target", "game"}, {"chunk", id}});
        purged.push_back(id);
    }
    return purged;
}

Status unpack_tar_archive(const fs::path& archive) {
    if (archive.empty() || archive == archive.root_path())
        return Error(fmt::format("archive {} has no parent directory", archive.string()));
    fs::path parent = archive.parent_path();
    std::string file_name = archive.has_filename() ? archive.filename().string() : std::string();
    fs::path staging = parent / fmt::format(".{}.velmar-untar", file_name);

    std::error_code ec;
    if (entry_exists(staging)) {
        fs::remove_all(staging, ec);
        if (ec) return os_error(ec).context("clear stale staging " + staging.string());
    }
    fs::create_directories(staging, ec);
    if (ec) return os_error(ec);
    // Links above the staging folder are the user's own; only links met inside it are checked.
    fs::path real_staging = fs::canonical(staging, ec);
    if (ec) return os_error(ec);

    Fd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return os_error(errno).context("open archive " + archive.string());
    std::unique_ptr<struct archive, ArchiveDeleter> in(archive_read_new());
    archive_read_support_format_tar(in.get());
    if (archive_read_open_fd(in.get(), fd.get(), 1 << 16) != ARCHIVE_OK)
        return Error(archive_message(in.get())).context("open archive " + archive.string());

    auto st = extract_entries(in.get(), real_staging);
    if (!st.ok()) return std::move(st).error().context("unpack " + archive.string());
    archive_read_close(in.get());
    in.reset();
    fd.reset();

    // The listing is taken whole before anything moves out of the folder.
    std::vector<fs::path> top;
    for (fs::directory_iterator it(real_staging, ec), end; !ec && it != end; it.increment(ec)) top.push_back(it->path());
    if (ec) return os_error(ec);
    for (const auto& entry : top) {
        fs::path target = parent / entry.filename();
        if (entry_exists(target)) {
            std::error_code rm;
            auto kind = fs::symlink_status(target, rm).type();
            if (kind == fs::file_type::directory) fs::remove_all(target, rm);
            else fs::remove(target, rm);
            if (rm) return os_error(rm).context("replace " + target.string());
        }
        if (::rename(entry.c_str(), target.c_str()) != 0)
            return os_error(errno).context(fmt::format("publish {} → {}", entry.string(), target.string()));
    }
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return {};
}

Status reassemble_files(const fs::path& root, const Manifest& manifest, Platform platform) {
    std::map<std::string, const Bundle*> index;
    for (const auto& b : manifest.bundles) index.emplace(b.hash, &b);

    std::vector<std::pair<std::string, Error>> failures;
    for (const auto& blob : manifest.blobs) {
        for (const auto& d : blob.destinations) {
            if (d.platform != platform) continue;
            auto st = materialize(root, blob, d, index);
            if (!st.ok()) failures.emplace_back(d.path, std::move(st).error());
        }
    }
    if (failures.empty()) return {};

    std::string list;
    for (std::size_t i = 0; i < failures.size() && i < kMaxListedFailures; ++i) {
        if (i) list += "; ";
        list += failures[i].first + ": " + failures[i].second.full();
    }
    if (failures.size() > kMaxListedFailures) list = fmt::format("{}; and {} more", list, failures.size() - kMaxListedFailures);
    return Error(fmt::format("{} file(s) could not be materialized: {}", failures.size(), list));
}

}  // namespace velmar::game
