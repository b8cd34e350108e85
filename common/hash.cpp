#include "common/hash.hpp"

#include <blake3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "common/file_io.hpp"
#include "common/text.hpp"

namespace velmar {

static_assert(sizeof(blake3_hasher) <= 2048, "hasher state buffer too small");

namespace {
blake3_hasher* as_hasher(unsigned char* p) { return reinterpret_cast<blake3_hasher*>(p); }
const blake3_hasher* as_hasher(const unsigned char* p) { return reinterpret_cast<const blake3_hasher*>(p); }
}  // namespace

Blake3Hasher::Blake3Hasher() { blake3_hasher_init(new (state_) blake3_hasher); }
Blake3Hasher::~Blake3Hasher() = default;

void Blake3Hasher::update(const void* data, std::size_t size) { blake3_hasher_update(as_hasher(state_), data, size); }

Digest Blake3Hasher::finalize() const {
    Digest out{};
    blake3_hasher_finalize(as_hasher(state_), out.data(), out.size());
    return out;
}

void Blake3Hasher::reset() { blake3_hasher_reset(as_hasher(state_)); }

Digest blake3_digest(const void* data, std::size_t size) {
    Blake3Hasher h;
    h.update(data, size);
    return h.finalize();
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0f]);
    }
    return out;
}

std::string object_id_from_digest(const Digest& digest) {
    return std::string(kObjectIdPrefix) + to_hex(digest);
}

std::string object_id_of(std::span<const std::uint8_t> bytes) {
    return object_id_from_digest(blake3_digest(bytes.data(), bytes.size()));
}

std::string object_id_of(std::string_view bytes) {
    return object_id_from_digest(blake3_digest(bytes.data(), bytes.size()));
}

bool is_object_id(std::string_view id) {
    if (id.size() != kObjectIdPrefix.size() + 64 || id.substr(0, 3) != kObjectIdPrefix) return false;
    for (char c : id.substr(3)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

Result<Digest> hash_open_file(int fd) {
    constexpr std::size_t kBlock = 1 << 20;
    thread_local std::unique_ptr<unsigned char[]> buf(new unsigned char[kBlock]);
    Blake3Hasher h;
    for (off_t at = 0;;) {
        ssize_t n = ::pread(fd, buf.get(), kBlock, at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error(std::strerror(errno));
        }
        h.update(buf.get(), static_cast<std::size_t>(n));
        at += n;
        // A regular file reads short only at its end: no second call just to learn that.
        if (static_cast<std::size_t>(n) < kBlock) break;
    }
    return h.finalize();
}

std::optional<Digest> digest_of_id(std::string_view id) {
    if (!is_object_id(id)) return std::nullopt;
    Digest d{};
    (void)decode_hex(id.substr(kObjectIdPrefix.size()), d);
    return d;
}

Result<std::string> hash_file(const std::filesystem::path& path) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    const int fd = file.get();
    if (fd < 0) return Error(std::strerror(errno)).context("opening " + path.string());
    // A folder opens fine on Linux but is no file to hash.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) return Error(std::strerror(EISDIR)).context("opening " + path.string());
    constexpr std::size_t kBlock = 1 << 20;
    // One buffer per thread, kept: files are hashed one after another, often many small ones.
    thread_local std::unique_ptr<unsigned char[]> buf(new unsigned char[kBlock]);
    Blake3Hasher h;
    for (;;) {
        ssize_t n = ::read(fd, buf.get(), kBlock);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error(std::strerror(errno));  // a read failure is passed on bare
        }
        if (n == 0) break;
        h.update(buf.get(), static_cast<std::size_t>(n));
    }
    return object_id_from_digest(h.finalize());
}

}  // namespace velmar
