#pragma once
// File steps that the parts of reassembly share: whole positional reads and the block buffer each thread
// reads through.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <system_error>

#include "common/error.hpp"

namespace velmar::game::reassembly {

inline constexpr std::size_t kBlock = 1 << 20;

bool entry_exists(const std::filesystem::path& p);  // links count, not followed

// Reads up to size bytes at offset; fewer only at the end of the file. Returns the count, or -errno.
ssize_t pread_full(int fd, void* data, std::size_t size, std::uint64_t offset);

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
BlockBuffer& block_buffer();

}  // namespace velmar::game::reassembly
