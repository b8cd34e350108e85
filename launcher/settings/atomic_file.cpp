/*
 * Wraps the shared file helpers so that their failures come back as a Status carrying the
 * operating system's text. An empty Status means success.
 */
#include "launcher/settings/atomic_file.hpp"

#include <cerrno>

#include "common/file_io.hpp"

namespace velmar::fsio {

std::string os_error_text(int err) { return velmar::os_error_text(err); }

std::string os_error_text(const std::error_code& ec) {
    // Values of these two categories are error numbers here, so they get the same text as a plain
    // errno; another category's value means something else and keeps its own message.
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return os_error_text(ec.value());
    return ec.message();
}

Status create_dirs(const std::filesystem::path& dir) {
    // The parent path of a bare file name is empty: there is nothing to create, and
    // create_directories could fail on it.
    if (dir.empty()) return {};
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Error(os_error_text(ec));
    // create_directories reports success when the path exists as a file.
    if (!std::filesystem::is_directory(dir, ec)) return Error(os_error_text(ENOTDIR));
    return {};
}

Status write_replace(const std::filesystem::path& temp, const std::filesystem::path& target, std::string_view data,
                     bool remove_temp_on_failure) {
    auto failed = replace_file(temp, target, data, remove_temp_on_failure ? TempOnFailure::remove : TempOnFailure::keep);
    if (failed) return Error(os_error_text(failed->err));
    return {};
}

std::filesystem::path unique_temp_sibling(const std::filesystem::path& target) { return velmar::unique_temp_sibling(target); }

}  // namespace velmar::fsio
