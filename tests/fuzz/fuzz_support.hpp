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
#include <utility>
#include <vector>

#include <stdlib.h>

namespace velmar::fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// A file of the given name in a folder of this process's own (in memory where /dev/shm exists), for
// readers that take a path. The folder goes when the fuzzer ends.
inline std::filesystem::path scratch_file(const char* name) {
    std::string dir = "/dev/shm/velmar-fuzz-XXXXXX";
    if (!::mkdtemp(dir.data())) {
        dir = (std::filesystem::temp_directory_path() / "velmar-fuzz-XXXXXX").string();
        if (!::mkdtemp(dir.data())) std::abort();
    }
    static std::vector<std::filesystem::path> made;
    if (made.empty())
        std::atexit([] {
            std::error_code ec;
            for (const auto& d : made) std::filesystem::remove_all(d, ec);
        });
    made.emplace_back(dir);
    return std::filesystem::path(dir) / name;
}

// The input taken apart from its front: numbers from the next bytes (zero past the end), texts up to
// a separator, and whatever is left.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : rest_(text(data, size)) {}

    bool empty() const { return rest_.empty(); }
    std::uint8_t byte() {
        if (rest_.empty()) return 0;
        const auto b = static_cast<std::uint8_t>(rest_.front());
        rest_.remove_prefix(1);
        return b;
    }
    // A number of the next sizeof(T) bytes, little-endian.
    template <class T>
    T number() {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) v |= std::uint64_t{byte()} << (8 * i);
        return static_cast<T>(v);
    }
    // The text up to the next separator (which is taken too), or all that is left.
    std::string_view until(char separator) {
        const auto at = rest_.find(separator);
        const auto piece = rest_.substr(0, at);
        rest_ = at == std::string_view::npos ? std::string_view() : rest_.substr(at + 1);
        return piece;
    }
    // At most n bytes.
    std::string_view take(std::size_t n) {
        const auto piece = rest_.substr(0, n);
        rest_.remove_prefix(piece.size());
        return piece;
    }
    std::string_view rest() { return std::exchange(rest_, std::string_view()); }

private:
    std::string_view rest_;
};

[[noreturn]] inline void broken(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

// The same with the values that broke it.
[[noreturn]] inline void broken(const char* what, std::string_view detail) {
    std::fprintf(stderr, "invariant broken: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

}  // namespace velmar::fuzz
