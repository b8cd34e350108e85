/*
 * Turns a finished PackResult into the signed manifest on disk. write_signed_manifest builds the
 * manifest, serializes it once, signs that text and writes both through temporary siblings. It
 * must run after pack_objects has succeeded, since the manifest names objects that have to be in
 * the store already.
 */
#include "packer/manifest.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include "packer/fsio.hpp"
#include "packer/text.hpp"

namespace kitpress {

namespace fs = std::filesystem;

std::string format_created_at(std::time_t when) {
    std::tm tm{};
    ::gmtime_r(&when, &tm);
    // A four-digit year gives 20 characters and the closing null, well within 32.
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// The time comes in as an argument, so equal arguments give an equal manifest. The result is
// copied, not moved from, and stays usable.
velmar::Manifest build_manifest(const PackResult& result, const std::string& version,
                                const std::string& chunk_store_base, std::time_t now) {
    velmar::Manifest m;
    m.version = version;
    m.created_at = format_created_at(now);
    m.platforms = {velmar::Platform::Windows, velmar::Platform::Macos};
    m.chunk_store_base = chunk_store_base;
    m.totals = velmar::compute_totals(result.blobs);
    m.blobs = result.blobs;
    m.bundles = result.bundles;
    return m;
}

// Gigabytes are decimal and count Windows only: 1,234,567,890 bytes show as 1.23 GB.
std::string summary_line(const fs::path& manifest_path, const velmar::Manifest& manifest) {
    // The path as text: bytes that are not UTF-8 show as U+FFFD, never raw on the terminal.
    return fmt::format("wrote {} ({} blobs, {} bundles, win {:.2f} GB / {} files) + .sig", utf8_lossy(manifest_path.string()),
                       manifest.blobs.size(), manifest.bundles.size(),
                       static_cast<double>(manifest.totals.windows.bytes) / 1e9, manifest.totals.windows.files);
}

velmar::Status write_signed_manifest(const PackResult& result, const fs::path& output, const std::string& version,
                                     const std::string& chunk_store_base, const SigningKey& key,
                                     std::FILE* progress) {
    const velmar::Manifest manifest = build_manifest(result, version, chunk_store_base, std::time(nullptr));
    auto text = velmar::serialize_manifest(manifest);
    if (!text.ok()) return std::move(text).error();
    // The signature covers exactly the bytes written below; serializing again or reformatting in
    // between could break it.
    const std::string signature = key.sign_hex(as_bytes(*text));

    const fs::path manifest_path = output / ("manifest-" + version + ".json");
    fs::path sig_path = manifest_path;
    // += extends the file name, where / would start a new path component.
    sig_path += ".sig";
    const fs::path manifest_tmp = temp_sibling(manifest_path);
    const fs::path sig_tmp = temp_sibling(sig_path);

    // Both files are complete on disk before either replaces an earlier one.
    const std::span<const std::uint8_t> manifest_parts[] = {as_bytes(*text)};
    // The spans only view text and signature, so both strings must stay alive and unchanged until
    // the writes are done.
    const std::span<const std::uint8_t> sig_parts[] = {as_bytes(signature)};
    auto written = write_synced(manifest_tmp, manifest_parts);
    if (written.ok()) written = write_synced(sig_tmp, sig_parts);
    if (written.ok()) written = rename_over(manifest_tmp, manifest_path);
    if (written.ok()) written = rename_over(sig_tmp, sig_path);
    // A temporary that was never created or is already renamed is no longer there; its unlink
    // fails harmlessly and the first error is what the caller gets.
    if (!written.ok()) {
        ::unlink(manifest_tmp.c_str());
        ::unlink(sig_tmp.c_str());
        return written;
    }
    std::fprintf(progress, "%s\n", summary_line(manifest_path, manifest).c_str());
    std::fflush(progress);
    return {};
}

}  // namespace kitpress
