#pragma once
// BLAKE3 hashing and object ids ("b3:" + 64 lowercase hex digits).

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/text.hpp"  // to_hex, of which ids are made

namespace velmar {

using Digest = std::array<std::uint8_t, 32>;

class Blake3Hasher {
public:
    Blake3Hasher();
    ~Blake3Hasher();
    Blake3Hasher(const Blake3Hasher&) = delete;
    Blake3Hasher& operator=(const Blake3Hasher&) = delete;

    void update(const void* data, std::size_t size);
    void update(std::span<const std::uint8_t> data) { update(data.data(), data.size()); }
    void update(std::string_view data) { update(data.data(), data.size()); }
    Digest finalize() const;
    void reset();

private:
    alignas(16) unsigned char state_[2048];
};

// A long input hashed in pieces, each on any thread: piece i holds bytes [i * size, (i + 1) * size) for
// one size that is a power of two of at least 1 KiB, the last piece what is left. Each piece gives a
// chaining value on its own, and the values of two pieces or more join into the input's digest, the
// same as blake3_digest of the whole.
using Blake3PieceValue = std::array<std::uint8_t, 32>;
Blake3PieceValue blake3_piece_value(const void* data, std::size_t size, std::uint64_t offset);
Digest blake3_join_pieces(std::span<const Blake3PieceValue> pieces);

inline constexpr std::string_view kObjectIdPrefix = "b3:";

Digest blake3_digest(const void* data, std::size_t size);
std::string object_id_from_digest(const Digest& digest);
std::string object_id_of(std::span<const std::uint8_t> bytes);
std::string object_id_of(std::string_view bytes);

// True for "b3:" followed by exactly 64 lowercase hex digits.
bool is_object_id(std::string_view id);

// Object id of a file's contents, read in blocks of 1 MiB. Only a regular file is read: anything else
// fails with "opening {}" over "Is a directory" or "not a regular file".
Result<std::string> hash_file(const std::filesystem::path& path);

// The digest of what an open file holds from its start, read in blocks of 1 MiB; a read failure is
// the system's text, bare.
Result<Digest> hash_open_file(int fd);

// The digest an object id names; none for a text that no computed id can equal (a computed id is always
// "b3:" and 64 lowercase hex digits).
std::optional<Digest> digest_of_id(std::string_view id);

}  // namespace velmar
