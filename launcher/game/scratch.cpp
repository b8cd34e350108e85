/*
 * Builds the names of temporary siblings and staging folders, and removes entries carrying such
 * names from an install root. The predicates must accept what the builders produce, so a change to
 * a name's form has to be made on both sides. A cleanup first collects the staging folders to
 * keep, then one walker sweeps the root, "app" and "_cas" in turn and adds up what it removed.
 * Entries that cannot be read or deleted are left out of the totals without an error.
 */
#include "launcher/game/scratch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <system_error>

#include <fmt/format.h>

#include "common/hash.hpp"
#include "common/text.hpp"
#include "launcher/game/paths.hpp"

namespace velmar::game {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTempSuffix = ".velmar-tmp";
constexpr std::string_view kStagingSuffix = ".velmar-untar";

// Strips ".{digits}.{digits}" from the end; false when the text does not end so.
bool strip_pid_and_counter(std::string_view& s) {
    // "x.12.3" loses ".3", then ".12", and leaves "x". On failure one part may already be gone, so
    // callers must not use the text after false.
    for (int i = 0; i < 2; ++i) {
        auto dot = s.rfind('.');
        if (dot == std::string_view::npos || !all_ascii_digits(s.substr(dot + 1))) return false;
        s = s.substr(0, dot);
    }
    return true;
}

struct Walker {
    LeftoverReport report;
    std::set<std::string> keep;  // staging folders that stay

    void remove_file(const fs::path& p, const struct stat& st) {
        // A file that cannot be deleted is neither counted nor reported.
        if (::unlink(p.c_str()) != 0) return;
        ++report.files;
        report.bytes += static_cast<std::uint64_t>(st.st_size);
    }

    void remove_folder(const fs::path& p) {
        std::uint64_t bytes = 0;
        std::error_code ec;
        // Sizes are summed before the removal, since nothing can be measured afterwards. Links add
        // nothing, as only regular files count.
        for (fs::recursive_directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
            struct stat st {};
            if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) bytes += static_cast<std::uint64_t>(st.st_size);
        }
        fs::remove_all(p, ec);
        // After a failure the folder is not counted, even though some of its contents may be gone.
        if (ec) return;
        ++report.folders;
        report.bytes += bytes;
    }

    // Temporary files (and, with staging, staging folders) directly in `folder`, or below it too.
    void sweep(const fs::path& folder, bool recursive, bool staging, bool (*is_temp)(std::string_view)) {
        std::error_code ec;
        std::vector<fs::path> folders;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const fs::path& p = it->path();
            const std::string name = p.filename().string();
            struct stat st {};
            // Links are examined as themselves, so they match neither branch below: they are not
            // removed and not entered.
            if (::lstat(p.c_str(), &st) != 0) continue;
            if (S_ISREG(st.st_mode)) {
                if (is_temp(name)) remove_file(p, st);
            } else if (S_ISDIR(st.st_mode)) {
                if (staging && is_staging_name(name)) {
                    // A kept staging folder is not entered either, so temporary names inside it
                    // survive.
                    if (!keep.count(p.lexically_normal().string())) remove_folder(p);
                } else if (recursive) {
                    folders.push_back(p);
                }
            }
        }
        // Going down waits until the loop has ended and its iterator is closed, so deep trees do
        // not pile up open folders.
        for (const auto& f : folders) sweep(f, recursive, staging, is_temp);
    }
};

}  // namespace

std::string temp_sibling_name(std::string_view file_name, long pid, std::uint64_t counter) {
    const std::string tail = fmt::format(".{}.{}{}", pid, counter, kTempSuffix);
    // The extra 1 is the leading dot. With pid 12 and counter 3 the tail ".12.3.velmar-tmp" takes
    // 16 bytes, leaving the limit less 17 for the file name. Only that name is shortened, because
    // recognition needs the whole tail.
    const std::size_t room = kMaxNameBytes - 1 - tail.size();
    return fmt::format(".{}{}", file_name.substr(0, utf8_prefix_length(file_name, room)), tail);
}

bool is_temp_sibling_name(std::string_view name) {
    if (name.size() <= kTempSuffix.size() || !name.ends_with(kTempSuffix)) return false;
    name.remove_suffix(kTempSuffix.size());
    // At least two characters must remain: the leading dot and one from the file name.
    return strip_pid_and_counter(name) && name.size() >= 2 && name.front() == '.';
}

fs::path staging_path(const fs::path& archive) {
    const std::string name = archive.has_filename() ? archive.filename().string() : std::string();
    std::string staging = fmt::format(".{}{}", name, kStagingSuffix);
    if (staging.size() > kMaxNameBytes) {
        // The tag comes from the full name, so long archive names that share a beginning still get
        // different folders once cut.
        const std::string tag = object_id_of(std::string_view(name)).substr(kObjectIdPrefix.size(), 8);
        const std::size_t room = kMaxNameBytes - 1 - 1 - tag.size() - kStagingSuffix.size();
        staging = fmt::format(".{}.{}{}", name.substr(0, utf8_prefix_length(name, room)), tag, kStagingSuffix);
    }
    // No pid or counter goes in: the same archive gives the same folder on every run, which lets
    // remove_leftovers work out the names to keep.
    return archive.parent_path() / staging;
}

bool is_staging_name(std::string_view name) {
    // The length test asks for at least one character between the dot and the suffix.
    return name.size() > kStagingSuffix.size() + 1 && name.front() == '.' && name.ends_with(kStagingSuffix);
}

bool is_object_temp_name(std::string_view name) {
    if (!name.ends_with(".tmp")) return false;
    name.remove_suffix(4);
    // Other ".tmp" names do not match and stay; the part before the two numbers must be exactly 64
    // lowercase hex digits.
    return strip_pid_and_counter(name) && name.size() == 64 && all_lower_hex(name);
}

LeftoverReport remove_leftovers(const fs::path& root, const Manifest& manifest) {
    Walker w;
    for (const auto& blob : manifest.blobs)
        for (const auto& d : blob.destinations) {
            if (d.platform != Platform::Windows || !d.path.ends_with(".tar")) continue;
            auto archive = destination_path(root, d.path);
            struct stat st {};
            // A staging folder is kept only while something stands at its archive's path; without
            // the archive it is swept as a leftover. The set must be complete before "app" is
            // swept.
            if (archive && ::lstat(archive->c_str(), &st) == 0) w.keep.insert(staging_path(*archive).lexically_normal().string());
        }
    // Only the launcher's own folders: a user-chosen root may hold anything else.
    w.sweep(root, false, false, is_temp_sibling_name);
    // A link in place of either folder fails this test, so the sweep does not start outside the
    // root through it.
    auto real_folder = [](const fs::path& p) {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    };
    if (real_folder(root / "app")) w.sweep(root / "app", true, true, is_temp_sibling_name);
    if (real_folder(root / "_cas")) w.sweep(root / "_cas", true, false, is_object_temp_name);
    return w.report;
}

}  // namespace velmar::game
