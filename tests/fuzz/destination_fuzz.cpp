// The destination rule as the packer and the launcher each apply it: a file kitpress packs is one the
// launcher installs, at the place its destination names; a file kitpress refuses is one the launcher
// refuses; and nothing is ever written outside the install root. The input is a file's path below the
// shared tree as the walk makes it (bytes that are not UTF-8 as U+FFFD, "\" read as "/").
#include <algorithm>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "common/destination_path.hpp"
#include "common/file_io.hpp"
#include "common/hash.hpp"
#include "common/manifest.hpp"
#include "common/text.hpp"
#include "launcher/game/assemble.hpp"
#include "launcher/game/paths.hpp"
#include "packer/walk.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace fs = std::filesystem;

namespace {

using velmar::fuzz::broken;

// Every file's bytes: an empty tar archive (two zero blocks), so that a name ending in ".tar" is
// unpacked as well.
const std::string kContent(1024, '\0');

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

bool holds(const fs::path& file, const std::string& bytes) {
    std::string got;
    return velmar::read_file(file, got) == 0 && got == bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Longer paths meet the system's limit on a whole path, which no rule for names covers.
    if (size > 1024) return 0;
    static const fs::path work = velmar::fuzz::scratch_file("work");
    const fs::path root = work / "root";
    std::error_code ec;
    fs::remove_all(work, ec);
    const std::string id = velmar::object_id_of(kContent);
    const fs::path object = velmar::game::object_path(root, id);
    fs::create_directories(object.parent_path());
    const std::span<const std::uint8_t> parts[] = {velmar::byte_span(kContent)};
    if (velmar::write_synced(object, parts, velmar::TempOnFailure::remove)) broken("the cached object cannot be written");

    std::string rel = velmar::utf8_lossy(velmar::fuzz::text(data, size));
    std::replace(rel.begin(), rel.end(), '\\', '/');
    const kitpress::SourceFile file{work / "shared" / "f", rel, kitpress::SourceTree::Shared};
    const bool packs = kitpress::check_destinations(file).ok();

    velmar::Blob blob{id, kContent.size(), std::vector<std::string>{id}, std::nullopt, {}};
    for (const auto& d : kitpress::source_destinations(file))
        if (d.platform == velmar::Platform::Windows) blob.destinations.push_back(d);
    if (blob.destinations.size() != 1) broken("a file of the shared tree has one Windows destination");
    velmar::Manifest manifest;
    manifest.blobs.push_back(blob);
    const auto installed = velmar::game::reassemble_files(root, manifest, velmar::Platform::Windows, 1);

    const std::string shown = velmar::shown_destination(rel);
    if (packs && !installed.ok()) broken("the launcher refuses a file kitpress packs", installed.error().full());
    if (!packs && installed.ok()) broken("the launcher installs a file kitpress refuses", shown);
    if (names_in(work) != std::vector<std::string>{"root"}) broken("something was written outside the install root", shown);
    if (packs) {
        const auto local = velmar::game::destination_path(root, blob.destinations[0].path);
        if (!local || !holds(*local, kContent)) broken("the installed file is not where its destination names", shown);
    }
    return 0;
}
