#include "launcher/game/verify.hpp"

#include <sys/stat.h>

#include "launcher/game/manifest.hpp"
#include "launcher/game/paths.hpp"

namespace velmar::game {

namespace {

enum class Found { nothing, special, other };

// What lies at a destination's place: nothing (no metadata), a pipe, socket or device (no game file
// can be one: a mismatch, never opened), or something to hash.
Found look_at(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return Found::nothing;
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return Found::special;
    return Found::other;
}

}  // namespace

Result<VerifyResult> verify_install(const std::filesystem::path& root, const Manifest& manifest, Platform platform) {
    VerifyResult out;
    // A destination that a later one of the same file replaces is not what the file holds.
    for (const auto& [blob, d] : effective_destinations(root, manifest, platform)) {
        ++out.checked;
        auto local = destination_path(root, d->path);
        if (!local || look_at(*local) != Found::other) {
            out.mismatches.push_back(blob->hash);
            continue;
        }
        auto id = VELMAR_TRY(hash_file(*local));
        if (id != blob->hash) out.mismatches.push_back(blob->hash);
    }
    return out;
}

Result<bool> verify_file_by_suffix(const std::filesystem::path& root, const Manifest& manifest, Platform platform,
                                   std::string_view suffix) {
    for (const auto& [blob, d] : effective_destinations(root, manifest, platform)) {
        if (!std::string_view(d->path).ends_with(suffix)) continue;
        auto local = destination_path(root, d->path);
        if (!local || look_at(*local) != Found::other) return false;
        auto id = VELMAR_TRY(hash_file(*local));
        return id == blob->hash;
    }
    return false;
}

Result<bool> integrity_check(const std::filesystem::path& root) {
    auto installed = VELMAR_TRY(read_installed_manifest(root));
    if (!installed) return Error("integrity_check called with no installed manifest");
    return verify_file_by_suffix(root, *installed, Platform::Windows, "VavurInvoker.swf");
}

}  // namespace velmar::game
