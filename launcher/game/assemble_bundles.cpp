/*
 * Finds the bundle member whose bytes a destination needs, hashing members one size class at a
 * time. Bundles hands out one shared OpenBundle per hash; its size_class sorts the members by size
 * on the first call, then reads and hashes just the class asked for. The SizeClass it returns
 * points into the bundle's own vectors, so it is usable only while that OpenBundle lives. Threads
 * may call at once: std::call_once guards the sort and each class's reads, and a mutex guards the
 * map of open bundles.
 */
#include "launcher/game/assemble_bundles.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>

#include "launcher/game/assemble_io.hpp"
#include "launcher/game/paths.hpp"

namespace velmar::game::reassembly {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSearchedInOrder = 8;

std::uint64_t digest_prefix(const Digest& d) {
    std::uint64_t v;
    std::memcpy(&v, d.data(), sizeof v);
    return v;
}

// Ids start at 1, because BlockBuffer uses owner 0 for no bundle. A bundle opened again gets a new
// id, so bytes buffered from the earlier opening no longer match.
std::atomic<std::uint64_t> g_open_bundles{0};

}  // namespace

std::optional<std::size_t> SizeClass::first_named(std::string_view name) const {
    if (!lookup) {
        for (std::size_t i = 0; i < count; ++i)
            if (members[i]->name == name) return i;
        return std::nullopt;
    }
    const std::uint64_t h = std::hash<std::string_view>{}(name);
    // Pairing the hash with position 0 lands on its lowest position, so the first equal name found
    // is the first in member order. Names that merely share the hash are stepped over.
    auto it = std::lower_bound(lookup->names.begin(), lookup->names.end(), std::pair<std::uint64_t, std::uint32_t>{h, 0});
    for (; it != lookup->names.end() && it->first == h; ++it)
        if (members[it->second]->name == name) return it->second;
    return std::nullopt;
}

std::optional<std::size_t> SizeClass::first_with(const Digest& d) const {
    if (!lookup) {
        for (std::size_t i = 0; i < count; ++i)
            if (reads[i].err == 0 && reads[i].digest == d) return i;
        return std::nullopt;
    }
    const std::uint64_t p = digest_prefix(d);
    auto it = std::lower_bound(lookup->digests.begin(), lookup->digests.end(), std::pair<std::uint64_t, std::uint32_t>{p, 0});
    // No err test is needed here, unlike in the loop above: read_class enters only whole reads in
    // this table.
    for (; it != lookup->digests.end() && it->first == p; ++it)
        if (reads[it->second].digest == d) return it->second;
    return std::nullopt;
}

OpenBundle::OpenBundle(const fs::path& path, const Bundle& bundle) : bundle_(bundle), id_(++g_open_bundles) {
    struct stat st {};
    open_error_ = open_regular(path, fd_, &st);
    if (open_error_ == 0) file_size_ = static_cast<std::uint64_t>(st.st_size);
}

std::optional<SizeClass> OpenBundle::size_class(std::uint64_t size) {
    std::call_once(indexed_, [&] { index(); });
    auto it = std::lower_bound(classes_.begin(), classes_.end(), size,
                               [](const Class& c, std::uint64_t s) { return c.size < s; });
    if (it == classes_.end() || it->size != size) return std::nullopt;
    Class& c = *it;
    // The first thread to ask does the reads while others wanting the same class wait. Other
    // classes fill their own part of reads_, so they need no common lock.
    std::call_once(c.read_once, [&] { read_class(c); });
    SizeClass out;
    out.members = order_.data() + c.first;
    out.reads = reads_.data() + c.first;
    out.count = c.count;
    out.first_failed = c.first_failed;
    out.lookup = c.lookup.get();
    return out;
}

void OpenBundle::index() {
    order_.reserve(bundle_.members.size());
    for (const auto& member : bundle_.members) order_.push_back(&member);
    // Stability keeps members of equal size in manifest order, which the look-ups rely on for
    // "first". Sizes 5, 3, 5 become 3, 5, 5 and give two classes: size 3 from position 0 with one
    // member, size 5 from position 1 with two.
    std::stable_sort(order_.begin(), order_.end(), [](const BundleMember* a, const BundleMember* b) { return a->size < b->size; });
    reads_.resize(order_.size());
    std::size_t n = 0;
    for (std::size_t i = 0; i < order_.size(); ++i)
        if (i == 0 || order_[i]->size != order_[i - 1]->size) ++n;
    // Built at its final length because a Class holds a std::once_flag and can be neither copied
    // nor moved, so the vector could not grow.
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
MemberRead OpenBundle::read_member(const BundleMember* const* members, std::size_t count, std::size_t i) const {
    const BundleMember& m = *members[i];
    MemberRead r;
    if (m.offset > file_size_ || m.size > file_size_ - m.offset) {
        r.err = -1;
        return r;
    }
    auto& buf = block_buffer();
    if (m.size <= kBlock && !buf.holds(id_, m.offset, m.size)) {
        std::uint64_t len = m.size;
        // With 300 KiB members lying back to back, the first call takes three (900 KiB), as a
        // fourth would pass the 1 MiB block; the next two calls find their bytes in the buffer.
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
        // Only this member must be whole. If the file ends inside a later one, the buffer records
        // the shorter length, and that member is read in its own turn and reports its own error.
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

void OpenBundle::read_class(Class& c) {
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

Bundles::Bundles(const fs::path& root, const Manifest& manifest) : root_(root) {
    // A repeated hash keeps its first bundle. The pointers lead into the manifest, which must
    // outlive this object.
    for (const auto& b : manifest.bundles) index_.emplace(b.hash, &b);
}

const Bundle* Bundles::find(const std::string& id) const {
    auto it = index_.find(id);
    return it == index_.end() ? nullptr : it->second;
}

std::shared_ptr<OpenBundle> Bundles::open(const Bundle& bundle) {
    std::lock_guard lock(m_);
    auto& slot = open_[bundle.hash];
    // Opening under the lock makes threads share one descriptor and one set of reads. A failed
    // open is kept too, with its error, until forget drops it.
    if (!slot) slot = std::make_shared<OpenBundle>(object_path(root_, bundle.hash), bundle);
    return slot;
}

void Bundles::forget(const std::string& id) {
    std::lock_guard lock(m_);
    open_.erase(id);
}

}  // namespace velmar::game::reassembly
