#pragma once
// Shared bits of the fuzz targets: the input as text, and a failed invariant as a crash the fuzzer
// reports with its input.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <stdlib.h>

namespace velmar::fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// A file of the given name in a folder of this process's own (in memory where /dev/shm exists), for
// readers that take a path.
inline std::filesystem::path scratch_file(const char* name) {
    std::string dir = "/dev/shm/velmar-fuzz-XXXXXX";
    if (!::mkdtemp(dir.data())) {
        dir = (std::filesystem::temp_directory_path() / "velmar-fuzz-XXXXXX").string();
        if (!::mkdtemp(dir.data())) std::abort();
    }
    return std::filesystem::path(dir) / name;
}

[[noreturn]] inline void broken(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

}  // namespace velmar::fuzz
