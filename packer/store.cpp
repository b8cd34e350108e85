#include "packer/store.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "packer/fsio.hpp"

namespace kitpress {

namespace fs = std::filesystem;

std::string_view object_hex(std::string_view id) {
    while (id.starts_with("b3:")) id.remove_prefix(3);
    return id;
}

fs::path object_file(const fs::path& store, std::string_view id) {
    std::string_view hex = object_hex(id);
    return store / std::string(hex.substr(0, 2)) / std::string(hex);
}

bool has_object(const fs::path& store, std::string_view id) {
    struct stat st {};
    return ::stat(object_file(store, id).c_str(), &st) == 0;
}

velmar::Status put_object(const fs::path& store, std::string_view id,
                          std::span<const std::span<const std::uint8_t>> parts,
                          const std::optional<fs::path>& upstream) {
    if (upstream && has_object(*upstream, id)) return {};
    const fs::path target = object_file(store, id);
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0) return {};
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return velmar::Error(ec.message());
    fs::path tmp = target;
    tmp += ".tmp";
    return write_then_rename(tmp, target, parts);
}

}  // namespace kitpress
