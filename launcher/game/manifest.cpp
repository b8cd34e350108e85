#include "launcher/game/manifest.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "common/file_io.hpp"
#include "launcher/game/assemble.hpp"
#include "launcher/game/paths.hpp"
#include "launcher/game/scratch.hpp"

namespace velmar::game {

namespace {

Error os_error(int err) { return Error(file_error_text(err)); }

std::atomic<std::uint64_t> g_manifest_tmp_counter{0};

}  // namespace

Result<std::optional<Manifest>> read_installed_manifest(const std::filesystem::path& root) {
    auto path = installed_manifest_path(root);
    std::error_code ec;
    (void)std::filesystem::status(path, ec);
    if (ec) return std::optional<Manifest>{};
    std::string bytes;
    if (int err = read_file(path, bytes)) return os_error(err).context("reading " + path.string());
    auto parsed = parse_manifest_json(bytes);
    if (!parsed.ok()) return std::move(parsed).error().context("installed manifest JSON parse failed");
    return std::optional<Manifest>(std::move(parsed).value());
}

Status write_installed_manifest(const std::filesystem::path& root, const Manifest& manifest) {
    std::string bytes = VELMAR_TRY(serialize_manifest(manifest));
    auto target = installed_manifest_path(root);
    auto tmp = root / temp_sibling_name(kInstalledManifestName, ::getpid(), g_manifest_tmp_counter.fetch_add(1));
    // The file system's error as it is ("Permission denied"), with no context: the page shows it.
    const std::span<const std::uint8_t> parts[] = {byte_span(bytes)};
    if (auto failed = write_synced(tmp, parts, TempOnFailure::remove)) return os_error(failed->err);
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        Error e = os_error(errno);
        ::unlink(tmp.c_str());
        return e;
    }
    return {};
}

}  // namespace velmar::game
