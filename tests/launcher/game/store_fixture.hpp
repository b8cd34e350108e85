#pragma once
// Small hand-made install roots for the game-content tests: a temporary folder, objects put into its
// "_cas" cache, files, and tar archives built in memory.

#include <archive.h>
#include <archive_entry.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/hash.hpp"
#include "launcher/game/paths.hpp"
#include "tests/support/foundation_fixtures.hpp"

namespace velmar::content_test {

namespace fs = std::filesystem;

using velmar::testing::read_file;
using velmar::testing::TempDir;
using velmar::testing::write_file;

inline std::string id_of(std::string_view bytes) { return object_id_of(bytes); }

// Stores bytes in the root's object cache under their id and returns the id.
inline std::string put_object(const fs::path& root, std::string_view bytes) {
    std::string id = id_of(bytes);
    write_file(game::object_path(root, id), bytes);
    return id;
}

// Bytes that differ from one position to the next, so that chunks of a file are not all alike.
inline std::string pattern(std::size_t size, unsigned seed) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) % 251);
    return s;
}

inline bool exists_entry(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

inline bool owner_writable(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return (st.st_mode & S_IWUSR) != 0;
}

struct TarEntry {
    enum class Kind { File, Dir, Symlink, Hardlink };
    TarEntry(std::string n, Kind k = Kind::File, std::string c = {}, std::string l = {})
        : name(std::move(n)), kind(k), content(std::move(c)), link(std::move(l)) {}
    std::string name;
    Kind kind = Kind::File;
    std::string content;  // files
    std::string link;     // link target
};

// A ustar/pax archive holding the entries exactly as named (no clean-up of hostile names).
inline std::string make_tar(const std::vector<TarEntry>& entries) {
    std::size_t room = 1 << 20;  // headers, padding and the end blocks
    for (const auto& e : entries) room += e.content.size() + 2048;
    std::vector<char> buf(room);
    size_t used = 0;
    struct archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    archive_write_set_bytes_in_last_block(a, 1);
    archive_write_open_memory(a, buf.data(), buf.size(), &used);
    for (const auto& e : entries) {
        struct archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_perm(entry, e.kind == TarEntry::Kind::Dir ? 0755 : 0644);
        switch (e.kind) {
            case TarEntry::Kind::File:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
                break;
            case TarEntry::Kind::Dir: archive_entry_set_filetype(entry, AE_IFDIR); break;
            case TarEntry::Kind::Symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, e.link.c_str());
                break;
            case TarEntry::Kind::Hardlink:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, e.link.c_str());
                break;
        }
        archive_write_header(a, entry);
        if (e.kind == TarEntry::Kind::File) archive_write_data(a, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
    return std::string(buf.data(), used);
}

}  // namespace velmar::content_test
