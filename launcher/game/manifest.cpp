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

std::atomic<std::uint64_t> g_manifest_tmp_counter{0};

}  // namespace

Result<std::optional<Manifest>> read_installed_manifest(const std::filesystem::path& root) {
    auto path = installed_manifest_path(root);
    std::error_code ec;
    (void)std::filesystem::status(path, ec);
    if (ec) return std::optional<Manifest>{};
    std::string bytes;
    if (int err = read_file(path, bytes)) return file_error(err).context("reading " + path.string());
    auto parsed = parse_manifest_json_owned(std::move(bytes));
    if (!parsed.ok()) return std::move(parsed).error().context("installed manifest JSON parse failed");
    return std::optional<Manifest>(std::move(parsed).value());
}

Status write_installed_manifest(const std::filesystem::path& root, const Manifest& manifest) {
    auto target = installed_manifest_path(root);
    auto tmp = root / temp_sibling_name(kInstalledManifestName, ::getpid(), g_manifest_tmp_counter.fetch_add(1));
    // The file system's error as it is ("Permission denied"), with no context: the page shows it. What the
    // launcher itself refuses at the temporary's name (a link) names that name.
    UniqueFd out;
    if (int err = create_fresh(tmp, out)) return Error(write_failure_text({FileWriteStep::create, err}, tmp));
    // Written as it is made: the text of a release of many files is as large as its records.
    auto written = write_manifest_text(manifest, [&](std::string_view piece) -> Status {
        const std::span<const std::uint8_t> parts[] = {byte_span(piece)};
        if (int err = write_all_parts(out.get(), parts)) return file_error(err);
        return {};
    });
    if (!written.ok()) {
        out.reset();
        ::unlink(tmp.c_str());
        return std::move(written).error();
    }
    if (auto failed = commit_temp(out, tmp, target, TempOnFailure::remove)) return file_error(failed->err);
    return {};
}

}  // namespace velmar::game
