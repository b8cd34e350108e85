#include "launcher/game/prune.hpp"

#include <system_error>

#include <fmt/format.h>

#include "launcher/game/paths.hpp"

namespace velmar::game {

namespace fs = std::filesystem;

namespace {

Error fs_error(const std::error_code& ec) { return Error(ec.message()); }

bool ends_with(const std::string& s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

Result<std::uint64_t> prune_object_store(const fs::path& root, const Manifest& manifest) {
    auto keep = required_objects(manifest, Platform::Windows);
    keep.merge(required_objects(manifest, Platform::Macos));

    const fs::path cas = root / "_cas";
    std::error_code ec;
    (void)fs::status(cas, ec);
    if (ec) return std::uint64_t{0};

    std::uint64_t deleted = 0;
    fs::directory_iterator top(cas, ec);
    if (ec) return fs_error(ec);
    for (; top != fs::directory_iterator(); top.increment(ec)) {
        if (ec) return fs_error(ec);
        // Links (and junctions) are never followed.
        auto top_status = top->symlink_status(ec);
        if (ec) return fs_error(ec);
        if (top_status.type() != fs::file_type::directory) continue;

        fs::directory_iterator sub(top->path(), ec);
        if (ec) return fs_error(ec);
        for (; sub != fs::directory_iterator(); sub.increment(ec)) {
            if (ec) return fs_error(ec);
            auto st = sub->symlink_status(ec);
            if (ec) return fs_error(ec);
            if (st.type() != fs::file_type::regular) continue;
            std::string name = sub->path().filename().string();
            if (ends_with(name, ".tmp")) continue;
            if (keep.count("b3:" + name)) continue;
            if (!fs::remove(sub->path(), ec) || ec) {
                if (!ec) continue;  // already gone
                return Error(ec.message()).context(fmt::format("rm {}", sub->path().string()));
            }
            ++deleted;
        }
        if (ec) return fs_error(ec);
    }
    if (ec) return fs_error(ec);
    return deleted;
}

}  // namespace velmar::game
