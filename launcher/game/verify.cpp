#include "launcher/game/verify.hpp"

#include "launcher/game/manifest.hpp"
#include "launcher/game/paths.hpp"

namespace velmar::game {

namespace {

bool has_metadata(const std::filesystem::path& p) {
    std::error_code ec;
    (void)std::filesystem::status(p, ec);
    return !ec;
}

}  // namespace

Result<VerifyResult> verify_install(const std::filesystem::path& root, const Manifest& manifest, Platform platform) {
    VerifyResult out;
    // A destination that a later one of the same file replaces is not what the file holds.
    for (const auto& [blob, d] : effective_destinations(root, manifest, platform)) {
        ++out.checked;
        auto local = destination_path(root, d->path);
        if (!local || !has_metadata(*local)) {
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
        if (!local || !has_metadata(*local)) return false;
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
