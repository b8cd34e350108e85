#include "launcher/game/assemble_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "common/file_io.hpp"
#include "common/hash.hpp"
#include "launcher/game/assemble.hpp"
#include "launcher/game/assemble_io.hpp"
#include "launcher/game/assemble_paths.hpp"
#include "launcher/game/object_folder.hpp"
#include "launcher/game/paths.hpp"
#include "launcher/game/scratch.hpp"
#include "launcher/logging/log.hpp"

namespace velmar::game {

namespace fs = std::filesystem;

namespace reassembly {

namespace {

std::atomic<std::uint64_t> g_tmp_counter{0};

Error short_read() { return Error("failed to fill whole buffer"); }

Status write_all(int fd, const void* data, std::size_t size) {
    const std::span<const std::uint8_t> parts[] = {{static_cast<const std::uint8_t*>(data), size}};
    if (int err = write_all_parts(fd, parts)) return file_error(err);
    return {};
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

void note_read(const WriteOpts& o, std::string_view id) {
    if (o.read_ids) o.read_ids->push_back(id);
}

PurgeReport purge(Run& run, const std::vector<std::string>& ids, const WriteOpts& o) {
    if (o.ahead) return {};
    auto report = purge_damaged_objects(run.root, ids);
    for (const auto& id : report.purged) run.bundles.forget(id);
    if (o.purged) o.purged->insert(o.purged->end(), report.purged.begin(), report.purged.end());
    return report;
}

// Over the failure of a damaged object that a link out of the root keeps from being purged: the link is
// what the user must see, not the object's own fault alone.
std::string behind_link_context(std::string_view kind, const std::pair<std::string, Error>& behind) {
    return fmt::format("cached {} {} is damaged and is not purged: {}", kind, behind.first, behind.second.message());
}

// Nothing but a file is an object: a pipe, a socket or a folder in a chunk's place is damaged.
bool not_an_object(int open_error) { return open_error == EISDIR || open_error == kNotRegularFile; }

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
        if (int err = open_regular(path, in)) {
            Error failed = file_error(err).context("open chunk " + path.string());
            if (!not_an_object(err)) return failed;
            auto report = purge(run, {chunk}, o);
            if (!report.purged.empty())
                failed.context(fmt::format("purged corrupt chunk {} from the local cache; it will be re-downloaded", chunk));
            else if (report.behind_link)
                failed.context(behind_link_context("chunk", *report.behind_link));
            return failed;
        }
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
    auto report = purge(run, *blob.chunks, o);
    if (!report.purged.empty()) {
        return Error(fmt::format("reassembly hash mismatch for blob {}: got {}. Purged {} corrupt chunk(s) from the local "
                                 "cache; they will be re-downloaded",
                                 blob.hash, got, report.purged.size()));
    }
    if (report.behind_link) {
        return Error(report.behind_link->second.message())
            .context(fmt::format("reassembly hash mismatch for blob {}: got {}. Cached chunk {} does not match its hash "
                                 "and is not purged",
                                 blob.hash, got, report.behind_link->first));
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
    auto report = purge(run, {*blob.bundle}, o);
    if (!report.purged.empty()) err.context(bundle_context(*blob.bundle));
    else if (report.behind_link) err.context(behind_link_context("bundle", *report.behind_link));
    return err;
}

// The destination's permission bits (mode & 0777): the client's executable must be startable, and a
// mode without the owner write bit stands for the read-only attribute. Set-id and sticky bits never
// come from a manifest.
void apply_mode(const std::string& path, std::uint32_t mode) {
    (void)::chmod(path.c_str(), static_cast<mode_t>(mode & 0777));
}

}  // namespace

Run::Run(const fs::path& r, const Manifest& manifest) : root(r), bundles(r, manifest), pid(::getpid()) {}

bool is_tar(std::string_view path) { return path.ends_with(".tar"); }

bool already_correct(const std::string& local, const Blob& blob) {
    // Absent, unreadable, a folder, a pipe or a device: not correct (and replaced).
    UniqueFd fd;
    if (open_regular(local, fd) != 0) return false;
    auto digest = hash_open_file(fd.get());
    return digest.ok() && object_id_from_digest(*digest) == blob.hash;
}

Status finish_correct(const std::string& local, const Destination& d) {
    if (!is_tar(d.path)) return {};
    const fs::path archive(local);
    if (!entry_exists(local.substr(0, local.size() - 4)) || entry_exists(staging_path(archive)))
        return unpack_tar_archive(archive);
    return {};
}

Status finish_written(const std::string& tmp, const std::string& local, const Destination& d, bool mode_set) {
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

Status write_tmp(Run& run, const Blob& blob, const Destination& d, const std::string& local, std::string& tmp, UniqueFd& out,
                 const WriteOpts& o, dev_t* dev) {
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

}  // namespace reassembly

namespace {

constexpr std::string_view kModule = "velmar_launcher_lib::game::assemble";

}  // namespace

namespace {

// Whether the object read through its path (links followed) is absent or holds its own bytes.
bool intact_or_absent(const fs::path& root, const std::string& id) {
    UniqueFd file;
    const int err = open_regular(object_path(root, id), file);
    if (err == ENOENT) return true;
    if (err != 0) return false;
    auto got = hash_open_file(file.get());
    return got.ok() && object_id_from_digest(*got) == id;
}

}  // namespace

PurgeReport purge_damaged_objects(const fs::path& root, const std::vector<std::string>& ids) {
    PurgeReport report;
    for (const auto& id : ids) {
        if (!is_object_id(id)) continue;  // its path could lie outside the cache
        // From the object's folder, opened without passing a link out of the root: nothing outside the
        // cache is ever deleted.
        bool leads_out = false;
        auto folder = open_object_folder(root, id, false, &leads_out);
        if (!folder.ok()) {
            if (leads_out && !report.behind_link && !intact_or_absent(root, id))
                report.behind_link.emplace(id, std::move(folder).error());
            continue;
        }
        const std::string name = object_file_name(id);
        {
            UniqueFd file;
            if (open_regular_at(folder->get(), name.c_str(), file) == 0) {
                auto got = hash_open_file(file.get());
                if (got.ok() && object_id_from_digest(*got) == id) continue;
            }
        }
        // Whatever stands there goes, a pipe or a folder as well as a damaged file; nothing there to
        // delete: nothing to report.
        if (remove_entry_at(folder->get(), name.c_str()) != 0) continue;
        log::warn(kModule, "cached chunk no longer matches its hash, purged for re-download",
                  {{"target", "game"}, {"chunk", id}});
        report.purged.push_back(id);
    }
    return report;
}

std::vector<std::string> purge_corrupt_objects(const fs::path& root, const std::vector<std::string>& ids) {
    return purge_damaged_objects(root, ids).purged;
}

}  // namespace velmar::game
