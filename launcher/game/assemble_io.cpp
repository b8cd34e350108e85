/*
 * Tests for an entry, reads in full at an offset, and lends each thread its one block buffer.
 */
#include "launcher/game/assemble_io.hpp"

#include <unistd.h>

#include <cerrno>

#include "common/file_io.hpp"

namespace velmar::game::reassembly {

namespace fs = std::filesystem;

bool entry_exists(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

ssize_t pread_full(int fd, void* data, std::size_t size, std::uint64_t offset) {
    char* p = static_cast<char*>(data);
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::pread(fd, p + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            // Bytes read before the error are dropped from the result.
            return -errno;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// Every caller on a thread gets the same buffer, so a nested claim() gives up bytes an outer user
// may still need.
BlockBuffer& block_buffer() {
    thread_local BlockBuffer buf;
    return buf;
}

}  // namespace velmar::game::reassembly
