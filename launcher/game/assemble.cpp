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
#include <span>
#include <thread>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "common/file_io.hpp"
#include "common/hash.hpp"
#include "launcher/game/install.hpp"
#include "launcher/game/paths.hpp"
#include "launcher/game/scratch.hpp"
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
    const std::span<const std::uint8_t> parts[] = {{static_cast<const std::uint8_t*>(data), size}};
    if (int err = write_all_parts(fd, parts)) return os_error(err);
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

Result<Fd> create_tmp(const fs::path& tmp) {
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd) return os_error(errno).context("create " + tmp.string());
    return fd;
}

std::string bundle_context(const std::string& bundle_id) {
    return fmt::format("purged corrupt bundle {} from the local cache; it will be re-downloaded", bundle_id);
}

// How one write of a destination goes: flushed on its own (the plain order) or left for a flush of the
// whole batch; the cached objects read, so that a later purge of one of them can be noticed.
struct WriteOpts {
    bool ahead = false;  // worked on ahead of its turn: no flush of its own and no purge, its mode set at once
    std::uint32_t mode = 0;
    std::vector<std::string>* read_ids = nullptr;
    std::vector<std::string>* purged = nullptr;  // ids deleted by a purge are appended here
};

void note_read(const WriteOpts& o, const std::string& id) {
    if (o.read_ids) o.read_ids->push_back(id);
}

std::vector<std::string> purge(const fs::path& root, const std::vector<std::string>& ids, const WriteOpts& o) {
    if (o.ahead) return {};
    auto purged = purge_corrupt_objects(root, ids);
    if (o.purged) o.purged->insert(o.purged->end(), purged.begin(), purged.end());
    return purged;
}

Status flush_tmp(int fd, const fs::path& tmp, const WriteOpts& o) {
    if (o.ahead) (void)::fchmod(fd, static_cast<mode_t>(o.mode & 0777));
    else if (::fsync(fd) != 0) return os_error(errno).context("flushing " + tmp.string());
    return {};
}

// Reads the whole object into buf (resized to fit); the buffer is reused from chunk to chunk.
Status read_object(int fd, std::vector<unsigned char>& buf, std::size_t& size) {
    struct stat st {};
    std::size_t want = (::fstat(fd, &st) == 0 && st.st_size > 0) ? static_cast<std::size_t>(st.st_size) : 0;
    size = 0;
    for (;;) {
        if (buf.size() < size + 1) buf.resize(std::max<std::size_t>({want + 1, size + (1 << 16), buf.size() * 2}));
        auto n = VELMAR_TRY(read_full(fd, buf.data() + size, buf.size() - size));
        size += n;
        if (size < buf.size()) return {};  // the read stopped short: end of the file
    }
}

// The chunk source: chunks concatenated in order into the temporary file, hashed on the way.
Status write_from_chunks(const fs::path& root, const Blob& blob, const fs::path& tmp, const WriteOpts& o) {
    Fd out = VELMAR_TRY(create_tmp(tmp));
    Blake3Hasher hasher;
    std::vector<unsigned char> bytes;
    for (const auto& chunk : *blob.chunks) {
        auto path = object_path(root, chunk);
        note_read(o, chunk);
        Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!in) return os_error(errno).context("open chunk " + path.string());
        std::size_t size = 0;
        VELMAR_CHECK(read_object(in.get(), bytes, size));
        hasher.update(bytes.data(), size);
        VELMAR_CHECK(write_all(out.get(), bytes.data(), size));
    }
    VELMAR_CHECK(flush_tmp(out.get(), tmp, o));
    out.reset();
    std::string got = object_id_from_digest(hasher.finalize());
    if (got == blob.hash) return {};
    std::error_code ec;
    fs::remove(tmp, ec);
    auto purged = purge(root, *blob.chunks, o);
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
                                const fs::path& tmp, const WriteOpts& o) {
    auto path = object_path(root, bundle.hash);
    note_read(o, bundle.hash);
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
    return flush_tmp(out.get(), tmp, o);
}

Status write_from_bundle(const fs::path& root, const Blob& blob, const std::map<std::string, const Bundle*>& index,
                         const std::string& dest, const fs::path& tmp, const WriteOpts& o) {
    auto it = index.find(*blob.bundle);
    if (it == index.end()) return Error(fmt::format("blob references missing bundle {}", *blob.bundle));
    auto st = write_from_bundle_object(root, blob, *it->second, dest, tmp, o);
    if (st.ok()) return st;
    Error err = std::move(st).error();
    auto purged = purge(root, {*blob.bundle}, o);
    if (!purged.empty()) err.context(bundle_context(*blob.bundle));
    return err;
}

// The destination's permission bits (mode & 0777): the client's executable must be startable, and a
// mode without the owner write bit stands for the read-only attribute. Set-id and sticky bits never
// come from a manifest.
void apply_mode(const fs::path& path, std::uint32_t mode) {
    (void)::chmod(path.c_str(), static_cast<mode_t>(mode & 0777));
}

bool is_tar(std::string_view path) { return path.size() >= 4 && path.substr(path.size() - 4) == ".tar"; }

fs::path without_tar(const fs::path& p) {
    std::string s = p.string();
    return fs::path(s.substr(0, s.size() - 4));
}

using BundleIndex = std::map<std::string, const Bundle*>;

bool already_correct(const fs::path& local, const Blob& blob) {
    if (!entry_exists(local)) return false;
    auto id = hash_file(local);
    return id.ok() && *id == blob.hash;
}

// What follows for a destination that holds the right bytes: its attributes stay as they are; an archive
// is unpacked again when its unpacked entry is missing or a staging folder tells of an unpack cut short.
Status finish_correct(const fs::path& local, const Destination& d) {
    if (is_tar(d.path) && (!entry_exists(without_tar(local)) || entry_exists(staging_path(local))))
        return unpack_tar_archive(local);
    return {};
}

// What follows once the new file is complete and verified: an archive is unpacked from the temporary
// file first and takes its name only then, so that an archive under its name always has its content
// published beside it; then the replace and the mode.
Status finish_written(const fs::path& tmp, const fs::path& local, const Destination& d, bool mode_set = false) {
    if (is_tar(d.path)) {
        if (auto unpacked = unpack_tar_archive(tmp, local); !unpacked.ok()) {
            ::unlink(tmp.c_str());
            return unpacked;
        }
    }
    VELMAR_CHECK(rename_into_place(tmp, local));
    if (!mode_set) apply_mode(local, d.mode);
    return {};
}

// Folder, temporary name and the written (not yet verified) temporary file.
Status write_tmp(const fs::path& root, const Blob& blob, const Destination& d, const BundleIndex& index,
                 const fs::path& local, fs::path& tmp, const WriteOpts& o) {
    fs::path parent = local.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) return os_error(ec).context("mkdir " + parent.string());
    }
    std::string name = local.has_filename() ? local.filename().string() : std::string("blob");
    tmp = parent / temp_sibling_name(name, ::getpid(), g_tmp_counter.fetch_add(1));
    if (blob.chunks) return write_from_chunks(root, blob, tmp, o);
    if (blob.bundle) return write_from_bundle(root, blob, index, d.path, tmp, o);
    return Error(fmt::format("blob {} has neither chunks nor bundle", blob.hash));
}

// Post-write verification: what the disk returns, not what was in memory.
Status verify_tmp(const fs::path& tmp, const Blob& blob) {
    auto on_disk = hash_file(tmp);
    if (!on_disk.ok()) return std::move(on_disk).error().context(fmt::format("re-reading {} to verify the write", tmp.string()));
    if (*on_disk != blob.hash) {
        std::error_code ec;
        fs::remove(tmp, ec);
        return Error(fmt::format("post-write verification failed: expected {}, the bytes on disk hash to {}", blob.hash,
                                 *on_disk));
    }
    return {};
}

bool within(const fs::path& real, const fs::path& real_root) {
    const std::string r = real.string(), base = real_root.string();
    return r == base || (r.size() > base.size() && r.starts_with(base) && (base.ends_with('/') || r[base.size()] == '/'));
}

// The destination's local path. Nothing outside the root is ever changed through a link: a folder on
// the way that is a link leading outside the root refuses the destination. (A link in place of the
// file itself is replaced, never followed.)
Result<fs::path> local_path(const fs::path& root, const fs::path& real_root, const Destination& d) {
    auto local = destination_path(root, d.path);
    if (!local) return Error(fmt::format("invalid destination path {}: it would leave the install root", d.path));
    const fs::path rel = local->lexically_relative(root);
    fs::path p = root;
    for (auto it = rel.begin(); it != rel.end() && std::next(it) != rel.end(); ++it) {
        p /= *it;
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) break;  // missing from here on: made as plain folders
        if (!S_ISLNK(st.st_mode)) continue;
        std::error_code ec;
        fs::path real = fs::canonical(p, ec);
        if (ec || !within(real, real_root))
            return Error(fmt::format("{} is a link that leads outside the install root; nothing is written through it",
                                     p.string()));
    }
    return *local;
}

// One destination from start to end, its file flushed on its own: the order every result is defined by.
Status materialize(const fs::path& root, const fs::path& real_root, const Blob& blob, const Destination& d,
                   const BundleIndex& index, std::vector<std::string>& purged) {
    auto local = VELMAR_TRY(local_path(root, real_root, d));
    if (already_correct(local, blob)) return finish_correct(local, d);
    fs::path tmp;
    VELMAR_CHECK(write_tmp(root, blob, d, index, local, tmp, WriteOpts{false, 0, nullptr, &purged}));
    VELMAR_CHECK(verify_tmp(tmp, blob));
    return finish_written(tmp, local, d);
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

Status unpack_tar_archive(const fs::path& archive) { return unpack_tar_archive(archive, archive); }

Status unpack_tar_archive(const fs::path& source, const fs::path& archive) {
    if (archive.empty() || archive == archive.root_path())
        return Error(fmt::format("archive {} has no parent directory", archive.string()));
    fs::path parent = archive.parent_path();
    fs::path staging = staging_path(archive);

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

    Fd fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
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

namespace {

// A destination of the run. Destinations are worked on ahead of their turn, in parallel, only as far as
// nothing an earlier destination does can change the outcome: the check of the existing file, and the write
// and read-back of the new one. Purges, replacements, unpacks and every failure are taken in order; a
// destination that failed ahead, or read an object an earlier one purged, is done again in its turn.
struct Job {
    const Blob* blob = nullptr;
    const Destination* dest = nullptr;
    std::optional<fs::path> local;
    bool ahead = false;
    enum class State { todo, correct, written, redo } state = State::todo;
    fs::path tmp;
    std::vector<std::string> read_ids;
    dev_t dev = 0;
};

// A batch closes at this many destinations or bytes (the temporary files of one batch exist at once), and
// after an archive.
constexpr std::size_t kBatchFiles = 4096;
constexpr std::uint64_t kBatchBytes = 128ull << 20;

template <class F>
void parallel_for(std::size_t n, std::size_t workers, F&& fn) {
    workers = std::min(workers, n);
    if (workers <= 1) {
        for (std::size_t i = 0; i < n; ++i) fn(i);
        return;
    }
    std::atomic<std::size_t> next{0};
    auto loop = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < n;) fn(i);
    };
    std::vector<std::thread> threads;
    threads.reserve(workers - 1);
    for (std::size_t t = 1; t < workers; ++t) threads.emplace_back(loop);
    loop();
    for (auto& t : threads) t.join();
}

std::string fold(const fs::path& p) {
    std::string s = p.lexically_normal().string();
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Marks the destinations of one batch that may be worked on ahead: none whose path equals, contains or
// lies inside the path of an earlier destination of the batch (in any letter case). A batch ends after an
// archive, so no destination is worked on before an earlier unpack is done.
void mark_ahead(std::span<Job> batch) {
    std::unordered_set<std::string> files, folders;
    for (auto& job : batch) {
        if (!job.local) continue;
        const std::string self = fold(*job.local);
        std::vector<std::string> ancestors;
        for (fs::path p = job.local->lexically_normal().parent_path();; p = p.parent_path()) {
            ancestors.push_back(fold(p));
            if (!p.has_relative_path() || p == p.parent_path()) break;
        }
        bool ahead = !files.count(self) && !folders.count(self);
        for (const auto& a : ancestors) ahead = ahead && !files.count(a);
        job.ahead = ahead;
        files.insert(self);
        folders.insert(ancestors.begin(), ancestors.end());
    }
}

void drop_tmp(Job& job) {
    if (!job.tmp.empty()) ::unlink(job.tmp.c_str());
    job.tmp.clear();
    job.state = Job::State::redo;
}

void work_ahead(const fs::path& root, const BundleIndex& index, Job& job) {
    if (already_correct(*job.local, *job.blob)) {
        job.state = Job::State::correct;
        return;
    }
    const WriteOpts opts{true, job.dest->mode, &job.read_ids, nullptr};
    auto st = write_tmp(root, *job.blob, *job.dest, index, *job.local, job.tmp, opts);
    struct stat info {};
    if (!st.ok() || ::stat(job.tmp.c_str(), &info) != 0) return drop_tmp(job);
    job.dev = info.st_dev;
    job.state = Job::State::written;
}

// One flush per file system for every file written ahead; where that is refused, each file on its own.
void flush_written(std::vector<Job*>& written, std::size_t workers) {
    std::map<dev_t, bool> synced;
    for (Job* job : written) {
        auto [it, fresh] = synced.emplace(job->dev, false);
        if (!fresh) continue;
        Fd dir(::open(job->tmp.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        it->second = dir && ::syncfs(dir.get()) == 0;
    }
    parallel_for(written.size(), workers, [&](std::size_t i) {
        Job& job = *written[i];
        if (synced.at(job.dev)) return;  // read only: the map is filled before the workers start
        Fd fd(::open(job.tmp.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd || ::fsync(fd.get()) != 0) drop_tmp(job);
    });
}

bool read_purged(const Job& job, const std::unordered_set<std::string>& purged) {
    for (const auto& id : job.read_ids)
        if (purged.count(id)) return true;
    return false;
}

}  // namespace

std::size_t reassembly_workers() { return download_concurrency(available_processors()); }

Status reassemble_files(const fs::path& root, const Manifest& manifest, Platform platform) {
    return reassemble_files(root, manifest, platform, reassembly_workers());
}

Status reassemble_files(const fs::path& root, const Manifest& manifest, Platform platform, std::size_t workers) {
    BundleIndex index;
    for (const auto& b : manifest.bundles) index.emplace(b.hash, &b);

    std::error_code ec;
    const fs::path real_root = fs::weakly_canonical(root, ec);

    // Where several destinations name one file, only the last in manifest order is written: it is the
    // one left there, and a second run then finds it right.
    std::vector<Job> jobs;
    for (const auto& placed : effective_destinations(root, manifest, platform)) {
        Job& job = jobs.emplace_back();
        job.blob = placed.blob;
        job.dest = placed.destination;
        if (auto local = local_path(root, real_root, *job.dest); local.ok()) job.local = std::move(*local);
    }

    std::vector<std::pair<std::string, Error>> failures;
    std::unordered_set<std::string> purged_so_far;
    std::vector<std::string> purged;
    for (std::size_t begin = 0; begin < jobs.size();) {
        std::size_t end = begin;
        std::uint64_t bytes = 0;
        std::vector<Job*> ahead;
        while (end < jobs.size() && end - begin < kBatchFiles && bytes < kBatchBytes) {
            bytes += jobs[end].blob->size;
            if (is_tar(jobs[end++].dest->path)) break;
        }
        mark_ahead(std::span<Job>(jobs).subspan(begin, end - begin));
        for (std::size_t i = begin; i < end; ++i)
            if (jobs[i].ahead) ahead.push_back(&jobs[i]);
        parallel_for(ahead.size(), workers, [&](std::size_t i) { work_ahead(root, index, *ahead[i]); });
        std::vector<Job*> written;
        for (Job* job : ahead)
            if (job->state == Job::State::written) written.push_back(job);
        flush_written(written, workers);
        parallel_for(written.size(), workers, [&](std::size_t i) {
            Job& job = *written[i];
            if (job.state != Job::State::written) return;
            if (!verify_tmp(job.tmp, *job.blob).ok()) drop_tmp(job);
        });

        // With nothing to take again in order, no purge can happen in this batch: the replacements are
        // made by the workers too, but an archive's, whose unpack may touch the others, comes last.
        bool in_order = false;
        for (std::size_t i = begin; i < end; ++i) {
            const Job& job = jobs[i];
            if (!job.ahead || job.state == Job::State::redo || read_purged(job, purged_so_far)) in_order = true;
        }
        std::vector<Status> results(end - begin);
        auto finish = [&](std::size_t i) {
            Job& job = jobs[i];
            results[i - begin] = job.state == Job::State::correct ? finish_correct(*job.local, *job.dest)
                                                                  : finish_written(job.tmp, *job.local, *job.dest, true);
        };
        if (!in_order) {
            const std::size_t last = is_tar(jobs[end - 1].dest->path) ? end - 1 : end;
            parallel_for(last - begin, workers, [&](std::size_t i) { finish(begin + i); });
            if (last < end) finish(last);
        } else {
            for (std::size_t i = begin; i < end; ++i) {
                Job& job = jobs[i];
                if (!job.ahead || job.state == Job::State::redo || read_purged(job, purged_so_far)) {
                    if (job.state == Job::State::written) drop_tmp(job);
                    purged.clear();
                    results[i - begin] = materialize(root, real_root, *job.blob, *job.dest, index, purged);
                    purged_so_far.insert(purged.begin(), purged.end());
                } else {
                    finish(i);
                }
            }
        }
        for (std::size_t i = begin; i < end; ++i) {
            if (!results[i - begin].ok()) failures.emplace_back(jobs[i].dest->path, std::move(results[i - begin]).error());
            jobs[i].read_ids = {};
        }
        begin = end;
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
