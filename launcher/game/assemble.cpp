#include "launcher/game/assemble.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "common/file_io.hpp"
#include "common/hash.hpp"
#include "common/text.hpp"
#include "common/workers.hpp"
#include "launcher/game/install.hpp"
#include "launcher/game/object_folder.hpp"
#include "launcher/game/paths.hpp"
#include "launcher/game/scratch.hpp"
#include "launcher/logging/log.hpp"

namespace velmar::game {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kModule = "velmar_launcher_lib::game::assemble";
constexpr std::size_t kMaxListedFailures = 20;
constexpr std::size_t kBlock = 1 << 20;

std::atomic<std::uint64_t> g_tmp_counter{0};

Error short_read() { return Error("failed to fill whole buffer"); }

bool entry_exists(const fs::path& p) {  // links count, not followed
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

Status write_all(int fd, const void* data, std::size_t size) {
    const std::span<const std::uint8_t> parts[] = {{static_cast<const std::uint8_t*>(data), size}};
    if (int err = write_all_parts(fd, parts)) return file_error(err);
    return {};
}

// Reads up to size bytes at offset; fewer only at the end of the file. Returns the count, or -errno.
ssize_t pread_full(int fd, void* data, std::size_t size, std::uint64_t offset) {
    char* p = static_cast<char*>(data);
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::pread(fd, p + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// One block buffer per thread, kept from file to file.
// It may still hold a range of one open bundle, read by the last member lookup of this thread, so that the
// member is not read a second time to be written.
struct BlockBuffer {
    std::unique_ptr<unsigned char[]> bytes{new unsigned char[kBlock]};  // left uninitialised: always written first
    std::uint64_t owner = 0;  // the open bundle whose bytes [from, from + len) it holds; 0 for none
    std::uint64_t from = 0;
    std::size_t len = 0;
    unsigned char* data() { return bytes.get(); }
    static constexpr std::size_t size() { return kBlock; }
    // For any other use: whatever it held is overwritten.
    BlockBuffer& claim() {
        owner = 0;
        return *this;
    }
    bool holds(std::uint64_t bundle, std::uint64_t offset, std::uint64_t size) const {
        return owner == bundle && offset >= from && size <= len && offset - from <= len - size;
    }
};
BlockBuffer& block_buffer() {
    thread_local BlockBuffer buf;
    return buf;
}

// The process's file-creation mask (none known: every bit counts as masked).
mode_t creation_mask() {
    static const mode_t mask = [] {
        std::string status;
        if (read_file("/proc/self/status", status) == 0)
            if (auto at = status.find("\nUmask:\t"); at != std::string::npos)
                return static_cast<mode_t>(std::strtoul(status.c_str() + at + 8, nullptr, 8));
        return static_cast<mode_t>(0777);
    }();
    return mask;
}

// The temporary file, opened for writing and for reading back through the same descriptor. A new file is
// made with the destination's permission bits; `mode_done` tells whether it has them already (any file of
// that name is truncated and keeps its own).
Result<UniqueFd> create_tmp(const std::string& tmp, std::uint32_t mode, bool& mode_done) {
    const mode_t bits = static_cast<mode_t>(mode & 0777);
    UniqueFd fd(::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, bits));
    mode_done = fd && (bits & creation_mask()) == 0;
    int err = fd ? 0 : errno;
    // Only a file of that name is taken over: a pipe left there would hold the write.
    if (err == EEXIST) err = open_regular(tmp, fd, nullptr, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
    if (err) return file_error(err).context("create " + tmp);
    return fd;
}

std::string bundle_context(const std::string& bundle_id) {
    return fmt::format("purged corrupt bundle {} from the local cache; it will be re-downloaded", bundle_id);
}

// ---------------------------------------------------------------------------------------------
// Bundles of one run. A bundle object is opened once, and the members of one size are read and hashed
// once, the first time a destination of that size asks: the candidates of every later destination are
// then looked up, never read again. What a destination finds is what reading its candidates in member
// order would find, failures included.

// A member's bytes as the bundle file gives them.
struct MemberRead {
    std::int32_t err = 0;  // 0: read whole; -1: the bundle ends first; else errno
    Digest digest{};
};

// Look-ups in a size class of many members, a hash and a position each (the texts and digests stay with
// the members and their reads); a small class is searched in order.
struct ClassLookup {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> names;    // by name hash, then position
    std::vector<std::pair<std::uint64_t, std::uint32_t>> digests;  // by digest prefix, then position; whole reads only
};
constexpr std::size_t kSearchedInOrder = 8;

std::uint64_t digest_prefix(const Digest& d) {
    std::uint64_t v;
    std::memcpy(&v, d.data(), sizeof v);
    return v;
}

// The members of one size, in member order, with their reads.
struct SizeClass {
    const BundleMember* const* members = nullptr;
    const MemberRead* reads = nullptr;
    std::size_t count = 0;
    std::size_t first_failed = SIZE_MAX;  // position of the first that cannot be read
    const ClassLookup* lookup = nullptr;

    // Position of the first member of the name.
    std::optional<std::size_t> first_named(std::string_view name) const {
        if (!lookup) {
            for (std::size_t i = 0; i < count; ++i)
                if (members[i]->name == name) return i;
            return std::nullopt;
        }
        const std::uint64_t h = std::hash<std::string_view>{}(name);
        auto it = std::lower_bound(lookup->names.begin(), lookup->names.end(), std::pair<std::uint64_t, std::uint32_t>{h, 0});
        for (; it != lookup->names.end() && it->first == h; ++it)
            if (members[it->second]->name == name) return it->second;
        return std::nullopt;
    }
    // Position of the first member read whole whose bytes have the digest.
    std::optional<std::size_t> first_with(const Digest& d) const {
        if (!lookup) {
            for (std::size_t i = 0; i < count; ++i)
                if (reads[i].err == 0 && reads[i].digest == d) return i;
            return std::nullopt;
        }
        const std::uint64_t p = digest_prefix(d);
        auto it = std::lower_bound(lookup->digests.begin(), lookup->digests.end(), std::pair<std::uint64_t, std::uint32_t>{p, 0});
        for (; it != lookup->digests.end() && it->first == p; ++it)
            if (reads[it->second].digest == d) return it->second;
        return std::nullopt;
    }
};

std::atomic<std::uint64_t> g_open_bundles{0};

// What a bundle keeps per member is its place in the size order and its read: a release of many small
// files holds nothing more per file here.
class OpenBundle {
public:
    OpenBundle(const fs::path& path, const Bundle& bundle) : bundle_(bundle), id_(++g_open_bundles) {
        struct stat st {};
        open_error_ = open_regular(path, fd_, &st);
        if (open_error_ == 0) file_size_ = static_cast<std::uint64_t>(st.st_size);
    }
    int open_error() const { return open_error_; }
    int fd() const { return fd_.get(); }
    std::uint64_t id() const { return id_; }

    // The members of the size with their reads; none when there is no such member.
    std::optional<SizeClass> size_class(std::uint64_t size) {
        std::call_once(indexed_, [&] { index(); });
        auto it = std::lower_bound(classes_.begin(), classes_.end(), size,
                                   [](const Class& c, std::uint64_t s) { return c.size < s; });
        if (it == classes_.end() || it->size != size) return std::nullopt;
        Class& c = *it;
        std::call_once(c.read_once, [&] { read_class(c); });
        SizeClass out;
        out.members = order_.data() + c.first;
        out.reads = reads_.data() + c.first;
        out.count = c.count;
        out.first_failed = c.first_failed;
        out.lookup = c.lookup.get();
        return out;
    }

private:
    struct Class {
        std::uint64_t size = 0;
        std::uint32_t first = 0, count = 0;
        std::size_t first_failed = SIZE_MAX;
        std::once_flag read_once;
        std::unique_ptr<ClassLookup> lookup;
    };

    void index() {
        order_.reserve(bundle_.members.size());
        for (const auto& member : bundle_.members) order_.push_back(&member);
        std::stable_sort(order_.begin(), order_.end(), [](const BundleMember* a, const BundleMember* b) { return a->size < b->size; });
        reads_.resize(order_.size());
        std::size_t n = 0;
        for (std::size_t i = 0; i < order_.size(); ++i)
            if (i == 0 || order_[i]->size != order_[i - 1]->size) ++n;
        classes_ = std::vector<Class>(n);
        std::size_t c = 0;
        for (std::size_t i = 0; i < order_.size(); ++i) {
            if (i != 0 && order_[i]->size != order_[i - 1]->size) ++c;
            if (classes_[c].count == 0) {
                classes_[c].size = order_[i]->size;
                classes_[c].first = static_cast<std::uint32_t>(i);
            }
            ++classes_[c].count;
        }
    }

    // A member is read with the members of its class that follow it back to back (up to a block), so that
    // they come from one read; never more than that, so no byte of the bundle is read for nothing. The
    // buffer keeps what was read, for the member's write.
    MemberRead read_member(const BundleMember* const* members, std::size_t count, std::size_t i) const {
        const BundleMember& m = *members[i];
        MemberRead r;
        if (m.offset > file_size_ || m.size > file_size_ - m.offset) {
            r.err = -1;
            return r;
        }
        auto& buf = block_buffer();
        if (m.size <= kBlock && !buf.holds(id_, m.offset, m.size)) {
            std::uint64_t len = m.size;
            for (std::size_t k = i + 1; k < count; ++k) {
                const BundleMember& next = *members[k];
                if (next.offset != m.offset + len || next.size > kBlock - len || next.size > file_size_ - next.offset) break;
                len += next.size;
            }
            buf.claim();
            ssize_t n = pread_full(fd_.get(), buf.data(), static_cast<std::size_t>(len), m.offset);
            if (n < 0) {
                r.err = static_cast<int>(-n);
                return r;
            }
            if (static_cast<std::size_t>(n) < m.size) {
                r.err = -1;
                return r;
            }
            buf.owner = id_;
            buf.from = m.offset;
            buf.len = static_cast<std::size_t>(n);
        }
        if (buf.holds(id_, m.offset, m.size)) {
            r.digest = blake3_digest(buf.data() + (m.offset - buf.from), static_cast<std::size_t>(m.size));
            return r;
        }
        buf.claim();
        Blake3Hasher h;
        for (std::uint64_t done = 0; done < m.size;) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, m.size - done));
            ssize_t n = pread_full(fd_.get(), buf.data(), want, m.offset + done);
            if (n < 0) {
                r.err = static_cast<int>(-n);
                return r;
            }
            if (static_cast<std::size_t>(n) < want) {
                r.err = -1;
                return r;
            }
            h.update(buf.data(), want);
            done += want;
        }
        r.digest = h.finalize();
        return r;
    }

    void read_class(Class& c) {
        const BundleMember* const* members = order_.data() + c.first;
        MemberRead* reads = reads_.data() + c.first;
        for (std::size_t i = 0; i < c.count; ++i) {
            reads[i] = read_member(members, c.count, i);
            if (reads[i].err != 0 && c.first_failed == SIZE_MAX) c.first_failed = i;
        }
        if (c.count <= kSearchedInOrder) return;
        auto lookup = std::make_unique<ClassLookup>();
        lookup->names.reserve(c.count);
        for (std::uint32_t i = 0; i < c.count; ++i) {
            lookup->names.emplace_back(std::hash<std::string_view>{}(members[i]->name), i);
            if (reads[i].err == 0) lookup->digests.emplace_back(digest_prefix(reads[i].digest), i);
        }
        std::sort(lookup->names.begin(), lookup->names.end());
        std::sort(lookup->digests.begin(), lookup->digests.end());
        c.lookup = std::move(lookup);
    }

    const Bundle& bundle_;
    const std::uint64_t id_;
    UniqueFd fd_;
    int open_error_ = 0;
    std::uint64_t file_size_ = UINT64_MAX;
    std::once_flag indexed_;
    std::vector<const BundleMember*> order_;  // by size, then member order
    std::vector<MemberRead> reads_;           // in that order, each class's filled when it is first asked for
    std::vector<Class> classes_;              // by size
};

class Bundles {
public:
    Bundles(const fs::path& root, const Manifest& manifest) : root_(root) {
        for (const auto& b : manifest.bundles) index_.emplace(b.hash, &b);
    }
    const Bundle* find(const std::string& id) const {
        auto it = index_.find(id);
        return it == index_.end() ? nullptr : it->second;
    }
    std::shared_ptr<OpenBundle> open(const Bundle& bundle) {
        std::lock_guard lock(m_);
        auto& slot = open_[bundle.hash];
        if (!slot) slot = std::make_shared<OpenBundle>(object_path(root_, bundle.hash), bundle);
        return slot;
    }
    // After its object was deleted: the next destination opens it again (and fails).
    void forget(const std::string& id) {
        std::lock_guard lock(m_);
        open_.erase(id);
    }
private:
    fs::path root_;
    std::map<std::string, const Bundle*> index_;
    std::mutex m_;
    std::unordered_map<std::string, std::shared_ptr<OpenBundle>> open_;
};

// ---------------------------------------------------------------------------------------------
// Folders made by the run: each folder is made or found once, and a folder this run made holds nothing
// that it did not put there, so a destination in it needs no look for an existing file.

class Folders {
public:
    // Makes the folder when it is missing; `dev` is the file system that files in it lie on.
    Status ensure(const std::string& key, dev_t* dev = nullptr) {
        const fs::path folder(key);
        {
            std::lock_guard lock(m_);
            if (auto it = known_.find(key); it != known_.end()) {
                if (dev) *dev = it->second;
                return {};
            }
        }
        std::error_code ec;
        const bool made = fs::create_directories(folder, ec);
        if (ec) return file_error(ec).context("mkdir " + key);
        struct stat st {};
        if (::stat(folder.c_str(), &st) != 0) return file_error(errno).context("mkdir " + key);
        if (dev) *dev = st.st_dev;
        std::lock_guard lock(m_);
        known_.emplace(key, st.st_dev);
        if (made) made_.insert(key);
        return {};
    }
    bool made_by_run(const std::string& folder) {
        std::lock_guard lock(m_);
        return made_.count(folder) != 0;
    }
    // An archive was unpacked: the folders it reached may hold its entries now, or be gone.
    void unpacked() {
        std::lock_guard lock(m_);
        known_.clear();
        made_.clear();
    }

private:
    std::mutex m_;
    std::unordered_map<std::string, dev_t> known_;
    std::unordered_set<std::string> made_;
};

// Everything one call shares across its destinations.
struct Run {
    Run(const fs::path& r, const Manifest& manifest) : root(r), bundles(r, manifest), pid(::getpid()) {}
    const fs::path& root;
    Bundles bundles;
    Folders folders;
    long pid;
};

// How one write of a destination goes: flushed on its own (the plain order) or left for a flush of the
// whole batch; the cached objects read, so that a later purge of one of them can be noticed.
struct WriteOpts {
    bool ahead = false;  // worked on ahead of its turn: no flush of its own and no purge, its mode set at once
    std::uint32_t mode = 0;
    std::vector<std::string_view>* read_ids = nullptr;  // views of the manifest's ids, which outlive the run
    std::vector<std::string>* purged = nullptr;  // ids deleted by a purge are appended here
};

void note_read(const WriteOpts& o, std::string_view id) {
    if (o.read_ids) o.read_ids->push_back(id);
}

std::vector<std::string> purge(Run& run, const std::vector<std::string>& ids, const WriteOpts& o) {
    if (o.ahead) return {};
    auto purged = purge_corrupt_objects(run.root, ids);
    for (const auto& id : purged) run.bundles.forget(id);
    if (o.purged) o.purged->insert(o.purged->end(), purged.begin(), purged.end());
    return purged;
}

Status flush_tmp(int fd, const std::string& tmp, const WriteOpts& o, bool mode_done) {
    if (o.ahead) {
        if (!mode_done) (void)::fchmod(fd, static_cast<mode_t>(o.mode & 0777));
    }
    else if (::fsync(fd) != 0) return file_error(errno).context("flushing " + tmp);
    return {};
}

// The chunk source: chunks concatenated in order into the temporary file, hashed on the way, a block at
// a time.
Status write_from_chunks(Run& run, const Blob& blob, const std::string& tmp, UniqueFd& out, const WriteOpts& o) {
    bool mode_done = false;
    out = VELMAR_TRY(create_tmp(tmp, o.mode, mode_done));
    Blake3Hasher hasher;
    auto& buf = block_buffer().claim();
    for (const auto& chunk : *blob.chunks) {
        auto path = object_path(run.root, chunk);
        note_read(o, chunk);
        UniqueFd in;
        if (int err = open_regular(path, in)) return file_error(err).context("open chunk " + path.string());
        for (;;) {
            ssize_t n = ::read(in.get(), buf.data(), buf.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return file_error(errno);
            }
            if (n == 0) break;
            hasher.update(buf.data(), static_cast<std::size_t>(n));
            VELMAR_CHECK(write_all(out.get(), buf.data(), static_cast<std::size_t>(n)));
        }
    }
    VELMAR_CHECK(flush_tmp(out.get(), tmp, o, mode_done));
    std::string got = object_id_from_digest(hasher.finalize());
    if (got == blob.hash) return {};
    out.reset();
    ::unlink(tmp.c_str());
    auto purged = purge(run, *blob.chunks, o);
    if (!purged.empty()) {
        return Error(fmt::format("reassembly hash mismatch for blob {}: got {}. Purged {} corrupt chunk(s) from the local "
                                 "cache; they will be re-downloaded",
                                 blob.hash, got, purged.size()));
    }
    return Error(fmt::format("reassembly hash mismatch for blob {}: got {}. Every chunk matches its hash, so the local "
                             "cache is intact and the manifest is inconsistent",
                             blob.hash, got));
}

Error read_failure(const MemberRead& r) { return r.err == -1 ? short_read() : file_error(r.err); }

// Steps of the bundle source after the index lookup; any failure here leads to a check of the bundle.
Status write_from_bundle_object(Run& run, const Blob& blob, const Bundle& bundle, const std::string& dest,
                                const std::string& tmp, UniqueFd& out, const WriteOpts& o) {
    note_read(o, bundle.hash);
    auto opened = run.bundles.open(bundle);
    if (opened->open_error())
        return file_error(opened->open_error()).context("open bundle " + object_path(run.root, bundle.hash).string());
    const std::optional<SizeClass> c = opened->size_class(blob.size);
    if (!c) return Error(fmt::format("bundle {} has no member of size {} for destination {}", bundle.hash, blob.size, dest));

    const std::optional<Digest> want = digest_of_id(blob.hash);
    std::optional<std::size_t> selected;
    // Name pass: only the first member named like the destination, and only if its bytes are right.
    if (auto named = c->first_named(dest)) {
        const std::size_t i = *named;
        const MemberRead& r = c->reads[i];
        if (r.err) return read_failure(r);
        if (want && r.digest == *want) selected = i;
    }
    // Content pass: the first member of the right size whose bytes hash to the blob; reading stops at
    // the first that cannot be read.
    if (!selected) {
        std::size_t match = SIZE_MAX;
        if (want)
            if (auto found = c->first_with(*want)) match = *found;
        if (c->first_failed < match) {
            const BundleMember& m = *c->members[c->first_failed];
            return read_failure(c->reads[c->first_failed])
                .context(fmt::format("read {} bytes at offset {} from bundle {}", m.size, m.offset, bundle.hash));
        }
        if (match != SIZE_MAX) selected = match;
    }
    if (!selected) {
        return Error(fmt::format("bundle {} has {} candidate(s) of size {} but none hash to {} (destination {})",
                                 bundle.hash, c->count, blob.size, blob.hash, dest));
    }
    bool mode_done = false;
    out = VELMAR_TRY(create_tmp(tmp, o.mode, mode_done));
    const BundleMember& m = *c->members[*selected];
    auto& buf = block_buffer();
    if (buf.holds(opened->id(), m.offset, m.size)) {
        // Still there from its lookup: written without a second read.
        VELMAR_CHECK(write_all(out.get(), buf.data() + (m.offset - buf.from), static_cast<std::size_t>(m.size)));
        return flush_tmp(out.get(), tmp, o, mode_done);
    }
    buf.claim();
    for (std::uint64_t done = 0; done < m.size;) {
        const std::size_t want_bytes = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, m.size - done));
        ssize_t n = pread_full(opened->fd(), buf.data(), want_bytes, m.offset + done);
        if (n < 0) return file_error(static_cast<int>(-n));
        if (static_cast<std::size_t>(n) < want_bytes) return short_read();
        VELMAR_CHECK(write_all(out.get(), buf.data(), want_bytes));
        done += want_bytes;
    }
    return flush_tmp(out.get(), tmp, o, mode_done);
}

Status write_from_bundle(Run& run, const Blob& blob, const std::string& dest, const std::string& tmp, UniqueFd& out,
                         const WriteOpts& o) {
    const Bundle* bundle = run.bundles.find(*blob.bundle);
    if (!bundle) return Error(fmt::format("blob references missing bundle {}", *blob.bundle));
    auto st = write_from_bundle_object(run, blob, *bundle, dest, tmp, out, o);
    if (st.ok()) return st;
    Error err = std::move(st).error();
    auto purged = purge(run, {*blob.bundle}, o);
    if (!purged.empty()) err.context(bundle_context(*blob.bundle));
    return err;
}

// The destination's permission bits (mode & 0777): the client's executable must be startable, and a
// mode without the owner write bit stands for the read-only attribute. Set-id and sticky bits never
// come from a manifest.
void apply_mode(const std::string& path, std::uint32_t mode) {
    (void)::chmod(path.c_str(), static_cast<mode_t>(mode & 0777));
}

bool is_tar(std::string_view path) { return path.size() >= 4 && path.substr(path.size() - 4) == ".tar"; }

// Paths of game files are handled as text: a path object would split each into its components.
std::string join(std::string_view base, std::string_view name) {
    std::string out(base);
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}
std::string parent_of(std::string_view p) {
    const auto at = p.rfind('/');
    if (at == std::string_view::npos) return {};
    return std::string(p.substr(0, at == 0 ? 1 : at));
}
std::string_view name_of(std::string_view p) {
    const auto at = p.rfind('/');
    return at == std::string_view::npos ? p : p.substr(at + 1);
}

bool already_correct(const std::string& local, const Blob& blob) {
    // Absent, unreadable, a folder, a pipe or a device: not correct (and replaced).
    UniqueFd fd;
    if (open_regular(local, fd) != 0) return false;
    auto digest = hash_open_file(fd.get());
    return digest.ok() && object_id_from_digest(*digest) == blob.hash;
}

// What follows for a destination that holds the right bytes: its attributes stay as they are; an archive
// is unpacked again when its unpacked entry is missing or a staging folder tells of an unpack cut short.
Status finish_correct(const std::string& local, const Destination& d) {
    if (!is_tar(d.path)) return {};
    const fs::path archive(local);
    if (!entry_exists(local.substr(0, local.size() - 4)) || entry_exists(staging_path(archive)))
        return unpack_tar_archive(archive);
    return {};
}

// What follows once the new file is complete and verified: an archive is unpacked from the temporary
// file first and takes its name only then, so that an archive under its name always has its content
// published beside it; then the replace and the mode.
Status finish_written(const std::string& tmp, const std::string& local, const Destination& d, bool mode_set = false) {
    if (is_tar(d.path)) {
        if (auto unpacked = unpack_tar_archive(fs::path(tmp), fs::path(local)); !unpacked.ok()) {
            ::unlink(tmp.c_str());
            return unpacked;
        }
    }
    if (::rename(tmp.c_str(), local.c_str()) != 0) return file_error(errno).context(fmt::format("rename {} → {}", tmp, local));
    if (!mode_set) apply_mode(local, d.mode);
    return {};
}

// Folder, temporary name and the written (not yet verified) temporary file, left open in `out`.
Status write_tmp(Run& run, const Blob& blob, const Destination& d, const std::string& local, std::string& tmp, UniqueFd& out,
                 const WriteOpts& o, dev_t* dev = nullptr) {
    const std::string parent = parent_of(local);
    if (!parent.empty()) VELMAR_CHECK(run.folders.ensure(parent, dev));
    const std::string_view file = name_of(local);
    const std::string name = file.empty() ? std::string("blob") : std::string(file);
    // Into the room the caller may have made for it: a worker then keeps no allocation of its own.
    tmp.clear();
    tmp.append(parent);
    if (!tmp.empty() && tmp.back() != '/') tmp.push_back('/');
    tmp.append(temp_sibling_name(name, run.pid, g_tmp_counter.fetch_add(1)));
    if (blob.chunks) return write_from_chunks(run, blob, tmp, out, o);
    if (blob.bundle) return write_from_bundle(run, blob, d.path, tmp, out, o);
    return Error(fmt::format("blob {} has neither chunks nor bundle", blob.hash));
}

// Post-write verification: the file read back through its descriptor once its bytes went to the disk.
Status verify_tmp(int fd, const std::string& tmp, const Blob& blob) {
    auto on_disk = hash_open_file(fd);
    if (!on_disk.ok()) return std::move(on_disk).error().context(fmt::format("re-reading {} to verify the write", tmp));
    const std::string got = object_id_from_digest(*on_disk);
    if (got != blob.hash) {
        ::unlink(tmp.c_str());
        return Error(fmt::format("post-write verification failed: expected {}, the bytes on disk hash to {}", blob.hash, got));
    }
    return {};
}

// The folders on the way to destinations, each looked at once per call: a link that leads outside the
// root refuses every destination below it.
class LinkCheck {
public:
    explicit LinkCheck(const fs::path& real_root) : real_root_(real_root) {}

    // Nothing outside the root is ever changed through a link: a folder on the way that is a link leading
    // outside the root refuses the destination. (A link in place of the file itself is replaced, never
    // followed.) `folders` are the folders from the root down to the file's own, outermost first.
    Status check(const std::vector<std::string>& folders) {
        for (const auto& p : folders) {
            auto [state, fresh] = seen_.try_emplace(p, State::folder);
            if (fresh) state->second = look(p);
            if (state->second == State::missing) break;  // missing from here on: made as plain folders
            if (state->second == State::outside)
                return link_out_of_root_error(p);
        }
        return {};
    }

private:
    enum class State { folder, missing, outside };
    State look(const std::string& p) const {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) return State::missing;
        if (!S_ISLNK(st.st_mode)) return State::folder;
        std::error_code ec;
        fs::path real = fs::canonical(p, ec);
        return ec || !lies_within(real, real_root_) ? State::outside : State::folder;
    }
    const fs::path& real_root_;
    std::unordered_map<std::string, State> seen_;
};

// The destination's local path, as destination_path makes it, and the folders on the way below the root;
// none for a path that would leave the root.
std::optional<std::string> local_text(const std::string& root, std::string_view path, std::vector<std::string>* folders) {
    std::string out = root;
    if (folders) folders->clear();
    bool first = true;
    const bool inside = for_each_path_segment(path, [&](std::string_view seg) {
        if (folders && !first) folders->push_back(out);
        out = join(out, seg);
        first = false;
    });
    if (!inside) return std::nullopt;
    return out;
}

// A name no file system takes: the destination would fail only at its rename, once its bytes are written.
bool has_overlong_name(std::string_view path) {
    bool overlong = false;
    (void)for_each_path_segment(path, [&](std::string_view seg) { overlong = overlong || seg.size() > kMaxFileNameBytes; });
    return overlong;
}

Result<std::string> local_path(const fs::path& root, const fs::path& real_root, const Destination& d) {
    std::vector<std::string> folders;
    auto local = local_text(root.string(), d.path, &folders);
    if (!local) return Error(fmt::format("invalid destination path {}: it would leave the install root", d.path));
    if (has_overlong_name(d.path))
        return Error(fmt::format("invalid destination path {}: a name in it is longer than {} bytes", d.path, kMaxFileNameBytes));
    LinkCheck check(real_root);
    VELMAR_CHECK(check.check(folders));
    return *local;
}

// One destination from start to end, its file flushed on its own: the order every result is defined by.
Status materialize(Run& run, const fs::path& real_root, const Blob& blob, const Destination& d,
                   std::vector<std::string>& purged) {
    auto local = VELMAR_TRY(local_path(run.root, real_root, d));
    if (already_correct(local, blob)) return finish_correct(local, d);
    std::string tmp;
    UniqueFd out;
    VELMAR_CHECK(write_tmp(run, blob, d, local, tmp, out, WriteOpts{false, d.mode, nullptr, &purged}));
    VELMAR_CHECK(verify_tmp(out.get(), tmp, blob));
    out.reset();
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

// The disk writer's text with the system's reason, which it leaves out ("Write failed").
std::string write_failure_text(struct archive* a) {
    std::string text = archive_message(a);
    if (const int err = archive_errno(a); err > 0) text += ": " + file_error_text(err);
    return text;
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
                // The disk writer reports a failed or short write (a full disk) as a mere warning, and
                // then pads the file to its size with zeros: any warning here fails the unpack.
                if (archive_write_data_block(disk.get(), block, size, offset) < ARCHIVE_OK)
                    return Error(fmt::format("{}: {}", name, write_failure_text(disk.get())));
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
        return file_error(errno).context(fmt::format("rename {} → {}", from.string(), to.string()));
    return {};
}

std::vector<std::string> purge_corrupt_objects(const fs::path& root, const std::vector<std::string>& ids) {
    std::vector<std::string> purged;
    for (const auto& id : ids) {
        if (!is_object_id(id)) continue;  // its path could lie outside the cache
        // From the object's folder, opened without passing a link out of the root: nothing outside the
        // cache is ever deleted.
        auto folder = open_object_folder(root, id, false);
        if (!folder.ok()) continue;
        const std::string name = object_file_name(id);
        UniqueFd file;
        if (open_regular_at(folder->get(), name.c_str(), file) == 0) {
            auto got = hash_open_file(file.get());
            if (got.ok() && object_id_from_digest(*got) == id) continue;
        }
        if (::unlinkat(folder->get(), name.c_str(), 0) != 0) continue;  // nothing there to delete: nothing to report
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
        if (ec) return file_error(ec).context("clear stale staging " + staging.string());
    }
    fs::create_directories(staging, ec);
    if (ec) return file_error(ec);
    // Links above the staging folder are the user's own; only links met inside it are checked.
    fs::path real_staging = fs::canonical(staging, ec);
    if (ec) return file_error(ec);

    UniqueFd fd;
    if (int err = open_regular(source, fd)) return file_error(err).context("open archive " + archive.string());
    std::unique_ptr<struct archive, ArchiveDeleter> in(archive_read_new());
    archive_read_support_format_tar(in.get());
    if (archive_read_open_fd(in.get(), fd.get(), 1 << 16) != ARCHIVE_OK)
        return Error(archive_message(in.get())).context("open archive " + archive.string());

    auto st = extract_entries(in.get(), real_staging);
    if (!st.ok()) return std::move(st).error().context("unpack " + archive.string());
    archive_read_close(in.get());
    in.reset();
    fd.reset();
    // On the disk before anything is published: a write that the disk refuses only later fails here.
    {
        UniqueFd dir(::open(real_staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir || ::syncfs(dir.get()) != 0)
            return file_error(errno).context("flushing " + real_staging.string()).context("unpack " + archive.string());
    }

    // The listing is taken whole before anything moves out of the folder.
    std::vector<fs::path> top;
    for (fs::directory_iterator it(real_staging, ec), end; !ec && it != end; it.increment(ec)) top.push_back(it->path());
    if (ec) return file_error(ec);
    // Each entry takes its target's place in one step, the previous content going into the staging folder
    // in exchange; when a step fails, the steps made are undone, so that the folder keeps its previous
    // content rather than a mix of two releases.
    struct Moved {
        const fs::path* entry;
        fs::path target;
        bool exchanged;
    };
    std::vector<Moved> moved;
    auto undo = [&] {
        for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
            if (it->exchanged) (void)::renameat2(AT_FDCWD, it->target.c_str(), AT_FDCWD, it->entry->c_str(), RENAME_EXCHANGE);
            else (void)::rename(it->target.c_str(), it->entry->c_str());
        }
    };
    auto publish_error = [&](int err, const fs::path& entry, const fs::path& target) {
        undo();
        return file_error(err).context(fmt::format("publish {} → {}", entry.string(), target.string()));
    };
    for (const auto& entry : top) {
        fs::path target = parent / entry.filename();
        if (entry_exists(target)) {
            if (::renameat2(AT_FDCWD, entry.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
                moved.push_back({&entry, std::move(target), true});
                continue;
            }
            if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return publish_error(errno, entry, target);
            // A file system that cannot exchange: the old entry goes first.
            std::error_code rm;
            auto kind = fs::symlink_status(target, rm).type();
            if (kind == fs::file_type::directory) fs::remove_all(target, rm);
            else fs::remove(target, rm);
            if (rm) {
                undo();
                return file_error(rm).context("replace " + target.string());
            }
        }
        if (::rename(entry.c_str(), target.c_str()) != 0) return publish_error(errno, entry, target);
        moved.push_back({&entry, std::move(target), false});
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
// What the run keeps for every destination is this; the rest of a Job exists only while its batch is
// worked on, so that a release of many files holds little per file.
struct Planned {
    const Blob* blob = nullptr;
    const Destination* dest = nullptr;
};

struct Job {
    const Blob* blob = nullptr;
    const Destination* dest = nullptr;
    std::optional<std::string> local;
    std::string key;  // the local path, normalised and in lower case
    bool ahead = false;
    enum class State { todo, correct, written, redo } state = State::todo;
    std::string tmp;
    UniqueFd out;  // the written temporary file, kept open for its read-back
    std::vector<std::string_view> read_ids;  // of the manifest's own ids
    dev_t dev = 0;
};

// A batch closes at this many destinations or bytes (the temporary files of one batch exist at once, each
// open until it is read back), and after an archive.
constexpr std::size_t kBatchFiles = 4096;
constexpr std::uint64_t kBatchBytes = 128ull << 20;

// As many open temporary files as the process may hold besides what it has open already.
std::size_t batch_files() {
    struct rlimit lim {};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return kBatchFiles;
    return std::clamp<std::size_t>(static_cast<std::size_t>(lim.rlim_cur) / 2, 16, kBatchFiles);
}

// The folders a key lies in, as prefixes of it: up to each separator, the root's own included.
void ancestors_of(std::string_view key, std::vector<std::string_view>& out) {
    out.clear();
    if (key.starts_with('/')) out.push_back(key.substr(0, 1));
    else out.push_back(key.substr(0, 0));
    for (std::size_t i = 1; i < key.size(); ++i)
        if (key[i] == '/') out.push_back(key.substr(0, i));
}

// Marks the destinations of one batch that may be worked on ahead: none whose path equals, contains or
// lies inside the path of an earlier destination of the batch (in any letter case). A batch ends after an
// archive, so no destination is worked on before an earlier unpack is done.
void mark_ahead(std::span<Job> batch) {
    std::unordered_set<std::string_view> files, folders;
    std::vector<std::string_view> ancestors;
    for (auto& job : batch) {
        if (!job.local) continue;
        const std::string_view self = job.key;
        ancestors_of(self, ancestors);
        bool ahead = !files.count(self) && !folders.count(self);
        for (auto a : ancestors) ahead = ahead && !files.count(a);
        job.ahead = ahead;
        files.insert(self);
        folders.insert(ancestors.begin(), ancestors.end());
    }
}

// The items of a phase cut into short runs of one folder each, ordered round the folders (the first run of
// each folder, then the second of each, ...). Workers take the runs one by one, so that they seldom create
// or rename in one folder at the same time (the folder's lock, which each of those takes, keeps them
// spinning), while a worker that the machine holds up keeps only a short run from the others.
constexpr std::size_t kRunItems = 32;

struct Runs {
    std::vector<std::pair<std::size_t, std::size_t>> ranges;  // [first, last) of each run, in taking order
};

template <class FolderOf>
Runs folder_runs(std::size_t n, FolderOf folder_of) {
    // The folders' runs, each folder's in order; items of one folder lie together (paths are sorted).
    std::vector<std::vector<std::pair<std::size_t, std::size_t>>> by_folder;
    for (std::size_t i = 0; i < n;) {
        std::size_t end = i + 1;
        while (end < n && folder_of(end) == folder_of(i)) ++end;
        auto& runs = by_folder.emplace_back();
        for (std::size_t k = i; k < end; k += kRunItems) runs.emplace_back(k, std::min(end, k + kRunItems));
        i = end;
    }
    Runs out;
    out.ranges.reserve(n / kRunItems + by_folder.size());
    for (std::size_t round = 0;; ++round) {
        bool any = false;
        for (const auto& runs : by_folder)
            if (round < runs.size()) {
                out.ranges.push_back(runs[round]);
                any = true;
            }
        if (!any) break;
    }
    return out;
}

std::string_view folder_of_key(std::string_view key) { return key.substr(0, std::min(key.size(), key.rfind('/'))); }

template <class Fn>
void run_by_folder(Workers& workers, const Runs& runs, Fn fn) {
    workers.run(runs.ranges.size(), [&](std::size_t r) {
        for (std::size_t i = runs.ranges[r].first; i < runs.ranges[r].second; ++i) fn(i);
    });
}

void drop_tmp(Job& job) {
    job.out.reset();
    if (!job.tmp.empty()) ::unlink(job.tmp.c_str());
    job.tmp.clear();
    job.state = Job::State::redo;
}

void work_ahead(Run& run, Job& job) {
    const std::string parent = parent_of(*job.local);
    // A folder this run made holds no file of an earlier release.
    if (!(parent.empty() ? false : run.folders.made_by_run(parent)) && already_correct(*job.local, *job.blob)) {
        job.state = Job::State::correct;
        return;
    }
    const WriteOpts opts{true, job.dest->mode, &job.read_ids, nullptr};
    struct stat info {};
    if (parent.empty() && ::stat(".", &info) == 0) job.dev = info.st_dev;
    auto st = write_tmp(run, *job.blob, *job.dest, *job.local, job.tmp, job.out, opts, &job.dev);
    if (!st.ok()) return drop_tmp(job);
    job.state = Job::State::written;
}

// One flush per file system for every file written ahead; where that is refused, each file on its own.
void flush_written(std::vector<Job*>& written, Workers& workers) {
    std::map<dev_t, bool> synced;
    for (Job* job : written) {
        auto [it, fresh] = synced.emplace(job->dev, false);
        if (fresh) it->second = ::syncfs(job->out.get()) == 0;
    }
    workers.run(written.size(), [&](std::size_t i) {
        Job& job = *written[i];
        if (synced.at(job.dev)) return;  // read only: the map is filled before the workers start
        if (::fsync(job.out.get()) != 0) drop_tmp(job);
    });
}

bool read_purged(const Job& job, const std::unordered_set<std::string>& purged) {
    if (purged.empty()) return false;
    for (const auto& id : job.read_ids)
        if (purged.count(std::string(id))) return true;
    return false;
}

// The destinations of the platform in manifest order, where several name one file only the last: it is
// the one left there, and a second run then finds it right.
std::vector<Planned> plan_destinations(const fs::path& root, const Manifest& manifest, Platform platform) {
    const std::string root_text = root.string();
    // A root already in its normal form stays so with plain names joined to it.
    const bool normal_root = !root_text.empty() && root_text != "." && root.lexically_normal().string() == root_text;
    std::vector<Planned> all;
    for (const auto& blob : manifest.blobs)
        for (const auto& d : blob.destinations)
            if (d.platform == platform) all.push_back({&blob, &d});
    auto key_of = [&](std::size_t k) -> std::optional<std::string> {
        auto local = local_text(root_text, all[k].dest->path, nullptr);
        if (!local) return std::nullopt;
        const bool plain = normal_root && local->find("/./") == std::string::npos && !local->ends_with("/.");
        return plain ? std::move(*local) : fs::path(*local).lexically_normal().string();
    };
    const std::vector<bool> kept = last_of_each_key(all.size(), key_of);
    std::vector<Planned> out;
    out.reserve(all.size());
    for (std::size_t k = 0; k < all.size(); ++k)
        if (kept[k]) out.push_back(all[k]);
    return out;
}

// The batch's destinations with their local paths: none for a path that is invalid or that a link out of
// the root refuses (it is refused again, with its error, in its turn).
std::vector<Job> batch_jobs(const std::string& root_text, bool normal_root, const fs::path& real_root,
                            std::span<const Planned> planned) {
    LinkCheck links(real_root);
    std::vector<std::string> folders;
    std::vector<Job> jobs(planned.size());
    for (std::size_t i = 0; i < planned.size(); ++i) {
        Job& job = jobs[i];
        job.blob = planned[i].blob;
        job.dest = planned[i].dest;
        job.local = local_text(root_text, job.dest->path, &folders);
        if (job.local && (has_overlong_name(job.dest->path) || !links.check(folders).ok())) job.local.reset();
        if (!job.local) continue;
        const bool plain = normal_root && job.local->find("/./") == std::string::npos && !job.local->ends_with("/.");
        job.key = ascii_lower(plain ? *job.local : fs::path(*job.local).lexically_normal().string());
        // What the workers fill in is made here, on the thread that also frees it: allocations of the
        // workers' own would stay in their heaps, one per thread, long after the batch.
        job.tmp.reserve(job.local->size() + 48);
        job.read_ids.reserve(job.blob->chunks ? job.blob->chunks->size() : 1);
    }
    return jobs;
}

}  // namespace

std::size_t reassembly_workers() { return download_concurrency(available_processors()); }

Status reassemble_files(const fs::path& root, const Manifest& manifest, Platform platform) {
    return reassemble_files(root, manifest, platform, reassembly_workers());
}

Status reassemble_files(const fs::path& root, const Manifest& manifest, Platform platform, std::size_t worker_count) {
    Run run(root, manifest);
    Workers workers(worker_count);
    std::error_code ec;
    const fs::path real_root = fs::weakly_canonical(root, ec);
    const std::vector<Planned> planned = plan_destinations(root, manifest, platform);
    const std::string root_text = root.string();
    const bool normal_root = !root_text.empty() && root_text != "." && root.lexically_normal().string() == root_text;
    const std::size_t max_files = batch_files();

    std::vector<std::pair<std::string, Error>> failures;
    std::unordered_set<std::string> purged_so_far;
    std::vector<std::string> purged;
    for (std::size_t begin = 0; begin < planned.size();) {
        std::size_t end = begin;
        std::uint64_t bytes = 0;
        while (end < planned.size() && end - begin < max_files && bytes < kBatchBytes) {
            bytes += planned[end].blob->size;
            if (is_tar(planned[end++].dest->path)) break;
        }
        std::vector<Job> jobs = batch_jobs(root_text, normal_root, real_root, std::span(planned).subspan(begin, end - begin));
        const std::size_t n = jobs.size();
        std::vector<Job*> ahead;
        mark_ahead(jobs);
        for (auto& job : jobs)
            if (job.ahead) ahead.push_back(&job);
        const auto ahead_runs =
            folder_runs(ahead.size(), [&](std::size_t i) { return folder_of_key(ahead[i]->key); });
        run_by_folder(workers, ahead_runs, [&](std::size_t i) { work_ahead(run, *ahead[i]); });
        std::vector<Job*> written;
        for (Job* job : ahead)
            if (job->state == Job::State::written) written.push_back(job);
        flush_written(written, workers);
        workers.run(written.size(), [&](std::size_t i) {
            Job& job = *written[i];
            if (job.state != Job::State::written) return;
            if (!verify_tmp(job.out.get(), job.tmp, *job.blob).ok()) drop_tmp(job);
            job.out.reset();
        });

        // With nothing to take again in order, no purge can happen in this batch: the replacements are
        // made by the workers too, but an archive's, whose unpack may touch the others, comes last.
        bool in_order = false;
        for (const Job& job : jobs)
            if (!job.ahead || job.state == Job::State::redo || read_purged(job, purged_so_far)) in_order = true;
        std::vector<Status> results(n);
        auto finish = [&](std::size_t i) {
            Job& job = jobs[i];
            results[i] = job.state == Job::State::correct ? finish_correct(*job.local, *job.dest)
                                                          : finish_written(job.tmp, *job.local, *job.dest, true);
        };
        if (!in_order) {
            const std::size_t last = is_tar(jobs[n - 1].dest->path) ? n - 1 : n;
            const auto finish_runs = folder_runs(last, [&](std::size_t i) { return folder_of_key(jobs[i].key); });
            run_by_folder(workers, finish_runs, [&](std::size_t i) { finish(i); });
            if (last < n) finish(last);
        } else {
            for (std::size_t i = 0; i < n; ++i) {
                Job& job = jobs[i];
                if (!job.ahead || job.state == Job::State::redo || read_purged(job, purged_so_far)) {
                    if (job.state == Job::State::written) drop_tmp(job);
                    purged.clear();
                    results[i] = materialize(run, real_root, *job.blob, *job.dest, purged);
                    purged_so_far.insert(purged.begin(), purged.end());
                } else {
                    finish(i);
                }
            }
        }
        if (is_tar(jobs[n - 1].dest->path)) run.folders.unpacked();
        for (std::size_t i = 0; i < n; ++i)
            if (!results[i].ok()) failures.emplace_back(jobs[i].dest->path, std::move(results[i]).error());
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
