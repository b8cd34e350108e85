#include "packer/chunk_file.hpp"

#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>

#include "common/hash.hpp"
#include "packer/fsio.hpp"

namespace kitpress {

SegmentRing::SegmentRing(std::size_t segment, std::size_t slots)
    : segment_(segment), slots_(std::max<std::size_t>(slots, 3)), data_(new std::uint8_t[segment_ * (slots_ + 1)]) {
    assert(segment >= 1024 && (segment & (segment - 1)) == 0);
}

namespace {

// Fills n bytes from pos; `shrank` (with an error) when the file now ends before them.
velmar::Status read_exact(int fd, std::uint64_t pos, std::uint8_t* dst, std::size_t n, bool& shrank) {
    while (n) {
        ssize_t got = ::pread(fd, dst, n, static_cast<off_t>(pos));
        if (got < 0) {
            if (errno == EINTR) continue;
            return velmar::file_error(errno);
        }
        if (got == 0) {
            shrank = true;
            return velmar::Error("the file ended early");
        }
        dst += got;
        pos += static_cast<std::uint64_t>(got);
        n -= static_cast<std::size_t>(got);
    }
    return {};
}

struct Chunk {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;  // 0 while its end is not known
    std::size_t handed = 0;    // pieces handed out for hashing
    std::size_t hashed = 0;
    std::vector<velmar::Blake3PieceValue> values{};
};

// A piece of a chunk to hash: a whole chunk when it is its only piece.
struct Piece {
    std::size_t chunk;
    std::size_t index;
    std::uint64_t chunk_offset;
    std::uint64_t from, to;  // file offsets
    bool whole;
};

// Everything below is guarded by m_ but for what a worker does between taking a job and reporting it:
// reading a segment into its slot, or hashing a piece out of the slots that hold it.
class Pipeline {
public:
    Pipeline(int fd, std::uint64_t size, const fastcdc::Params& params, SegmentRing& ring, const StoreChunk& store,
             bool& shrank)
        : fd_(fd), size_(size), params_(params), ring_(ring), store_(store), shrank_(shrank),
          seg_(ring.segment()), slots_(ring.slots()),
          segments_(static_cast<std::size_t>((size + seg_ - 1) / seg_)), scanned_(segments_, 0), found_(segments_),
          pieces_(segments_), readers_(segments_, 0), selector_(size, params) {
        if (size_ > 0) chunks_.emplace_back();
    }

    velmar::Result<ChunkedFile> run(velmar::Workers& workers) {
        workers.run(workers.count(), [this](std::size_t) { work(); });
        if (error_) return std::move(*error_);
        ChunkedFile out;
        velmar::Digest whole;
        if (segments_ == 0) whole = velmar::blake3_digest(nullptr, 0);
        else if (segments_ == 1) whole = single_;
        else whole = velmar::blake3_join_pieces(pieces_);
        out.hash = velmar::object_id_from_digest(whole);
        for (std::size_t j = 0; j < chunks_.size(); ++j) out.chunks.emplace_back(std::move(ids_[j]), chunks_[j].length);
        return out;
    }

private:
    bool finished() const {
        return selected_ == segments_ && selector_.open_chunk() == size_ && stored_ == chunks_.size();
    }

    void fail(velmar::Error e) {
        if (!error_) error_ = std::move(e);
    }

    void work() {
        std::unique_lock lock(m_);
        for (;;) {
            if (error_ || finished()) break;
            if (!queue_.empty()) {
                const Piece piece = queue_.front();
                queue_.pop_front();
                lock.unlock();
                velmar::Digest digest{};
                velmar::Blake3PieceValue value{};
                hash(piece, digest, value);
                lock.lock();
                if (auto ready = hashed(piece, digest, value)) {
                    const Chunk& c = chunks_[piece.chunk];
                    const std::uint64_t offset = c.offset, length = c.length;
                    lock.unlock();
                    velmar::Status stored = guarded([&] { return store_(*ready, offset, length); });
                    lock.lock();
                    if (!stored.ok()) fail(std::move(stored).error());
                    ids_[piece.chunk] = std::move(*ready);
                    ++stored_;
                }
                cv_.notify_all();
                continue;
            }
            if (next_scan_ < segments_ && next_scan_ < released_ + slots_) {
                const std::size_t k = next_scan_++;
                lock.unlock();
                velmar::Status read = guarded([&] { return scan(k); });
                lock.lock();
                if (!read.ok()) fail(std::move(read).error());
                else {
                    scanned_[k] = 1;
                    advance();
                }
                cv_.notify_all();
                continue;
            }
            cv_.wait(lock);
        }
        cv_.notify_all();
    }

    template <class Fn>
    velmar::Status guarded(Fn&& fn) {
        try {
            return fn();
        } catch (const std::exception& e) {
            return velmar::Error(e.what());
        }
    }

    std::uint8_t* slot(std::size_t k) { return ring_.data() + (k % slots_) * seg_; }

    // Reads segment k into its slot, finds its candidates and hashes it as a piece of the whole file.
    velmar::Status scan(std::size_t k) {
        const std::uint64_t at = k * std::uint64_t{seg_};
        const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(seg_, size_ - at));
        std::uint8_t* dst = slot(k);
        bool shrank = false;
        velmar::Status st = read_exact(fd_, at, dst, len, shrank);
        std::uint8_t lead[fastcdc::kHashLeadIn];
        const auto back = static_cast<std::size_t>(std::min<std::uint64_t>(at, fastcdc::kHashLeadIn));
        if (st.ok()) st = read_exact(fd_, at - back, lead, back, shrank);
        if (!st.ok()) {
            if (shrank) {
                std::lock_guard lock(m_);
                shrank_ = true;
            }
            return st;
        }
        // The first slot's bytes are also kept after the last one, so that a piece across the ring's end
        // is read in one stretch.
        if (k % slots_ == 0) std::memcpy(ring_.data() + slots_ * seg_, dst, len);
        fastcdc::find_candidates({dst, len}, {lead, back}, at, params_, found_[k]);
        if (segments_ == 1) single_ = velmar::blake3_digest(dst, len);
        else pieces_[k] = velmar::blake3_piece_value(dst, len, at);
        return {};
    }

    // Hashes a piece from the slots that hold it, one or two side by side.
    void hash(const Piece& p, velmar::Digest& digest, velmar::Blake3PieceValue& value) {
        const std::size_t first = static_cast<std::size_t>(p.from / seg_);
        const auto len = static_cast<std::size_t>(p.to - p.from);
        const std::uint8_t* bytes = slot(first) + static_cast<std::size_t>(p.from - first * std::uint64_t{seg_});
        if (p.whole) digest = velmar::blake3_digest(bytes, len);
        else value = velmar::blake3_piece_value(bytes, len, p.from - p.chunk_offset);
    }

    // Records a hashed piece; the chunk's id once it is its last.
    std::optional<std::string> hashed(const Piece& p, const velmar::Digest& digest, const velmar::Blake3PieceValue& value) {
        for (std::size_t s = static_cast<std::size_t>(p.from / seg_); s <= (p.to - 1) / seg_; ++s) --readers_[s];
        release();
        Chunk& c = chunks_[p.chunk];
        if (!p.whole) {
            if (c.values.size() <= p.index) c.values.resize(p.index + 1);
            c.values[p.index] = value;
        }
        ++c.hashed;
        if (c.length == 0 || c.hashed != piece_count(c)) return std::nullopt;
        std::string id = velmar::object_id_from_digest(p.whole ? digest : velmar::blake3_join_pieces(c.values));
        c.values = {};
        return id;
    }

    std::size_t piece_count(const Chunk& c) const { return static_cast<std::size_t>((c.length + seg_ - 1) / seg_); }

    // Takes in the segments scanned front to back: cuts what they decide and hands out the pieces whose
    // bytes are in.
    void advance() {
        while (selected_ < segments_ && scanned_[selected_]) {
            selector_.add(found_[selected_]);
            found_[selected_] = {};
            ++selected_;
        }
        const std::uint64_t known = std::min<std::uint64_t>(selected_ * std::uint64_t{seg_}, size_);
        std::vector<std::uint64_t> lengths;
        auto cut = selector_.advance(known, [this](std::uint64_t pos, std::uint8_t* dst, std::size_t n) {
            return read_exact(fd_, pos, dst, n, shrank_);
        }, lengths);
        if (!cut.ok()) return fail(std::move(cut).error());
        for (std::uint64_t length : lengths) {
            chunks_.back().length = length;
            const std::uint64_t next = chunks_.back().offset + length;
            if (next < size_) chunks_.push_back({next});
        }
        ids_.resize(chunks_.size());
        for (; handing_ < chunks_.size(); ++handing_) {
            Chunk& c = chunks_[handing_];
            const bool closed = c.length != 0;
            const std::size_t total = closed ? piece_count(c) : SIZE_MAX;
            for (; c.handed < total; ++c.handed) {
                const std::uint64_t from = c.offset + c.handed * std::uint64_t{seg_};
                const std::uint64_t to = closed ? std::min(from + seg_, c.offset + c.length) : from + seg_;
                // A piece of a chunk whose end is not known ends before what is known: the chunk then
                // has more bytes after it, and so more than one piece.
                if (closed ? to > known : to >= known) break;
                queue_.push_back({handing_, c.handed, c.offset, from, to, closed && total == 1});
                for (std::size_t s = static_cast<std::size_t>(from / seg_); s <= (to - 1) / seg_; ++s) ++readers_[s];
            }
            if (c.handed < total) break;
        }
        release();
    }

    // Frees the slots of segments no piece can need any more: the pieces over a segment are all handed
    // out once the segment after it is in too.
    void release() {
        while (released_ < segments_ && readers_[released_] == 0 && selected_ >= std::min(released_ + 2, segments_))
            ++released_;
    }

    const int fd_;
    const std::uint64_t size_;
    const fastcdc::Params params_;
    SegmentRing& ring_;
    const StoreChunk& store_;
    bool& shrank_;
    const std::size_t seg_, slots_, segments_;

    std::mutex m_;
    std::condition_variable cv_;
    std::optional<velmar::Error> error_;
    std::size_t next_scan_ = 0;  // the next segment to read
    std::size_t selected_ = 0;   // segments taken in by the selector
    std::size_t released_ = 0;   // segments whose slots may be read into again
    std::vector<char> scanned_;
    std::vector<std::vector<fastcdc::Candidate>> found_;
    std::vector<velmar::Blake3PieceValue> pieces_;  // of the whole file, one per segment
    velmar::Digest single_{};                        // the whole file's digest when it is one segment
    std::vector<std::uint32_t> readers_;            // pieces handed out and not yet hashed, per segment
    fastcdc::CutSelector selector_;
    std::deque<Chunk> chunks_;
    std::vector<std::string> ids_;
    std::size_t handing_ = 0;  // the first chunk with pieces not yet handed out
    std::size_t stored_ = 0;
    std::deque<Piece> queue_;
};

}  // namespace

velmar::Result<ChunkedFile> chunk_in_parallel(int fd, std::uint64_t size, const fastcdc::Params& params,
                                              velmar::Workers& workers, SegmentRing& ring, const StoreChunk& store,
                                              bool& shrank) {
    shrank = false;
    Pipeline pipeline(fd, size, params, ring, store, shrank);
    return pipeline.run(workers);
}

}  // namespace kitpress
