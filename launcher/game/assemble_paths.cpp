/*
 * Turns a destination path into a local path under the install root and refuses it when a folder
 * on the way is a link leading outside. local_path has local_text build the text and list the
 * folders, then passes that list to LinkCheck, which looks at the disk; a path refused as text
 * never gets that far.
 */
#include "launcher/game/assemble_paths.hpp"

#include <sys/stat.h>

#include <system_error>

#include <fmt/format.h>

#include "common/within_root.hpp"
#include "launcher/game/paths.hpp"

namespace velmar::game::reassembly {

namespace fs = std::filesystem;

namespace {

std::string join(std::string_view base, std::string_view name) {
    std::string out(base);
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}

}  // namespace

std::string parent_of(std::string_view p) {
    const auto at = p.rfind('/');
    if (at == std::string_view::npos) return {};
    // A slash at index 0 is itself the parent: "/a" gives "/", while "/a/b" gives "/a".
    return std::string(p.substr(0, at == 0 ? 1 : at));
}
std::string_view name_of(std::string_view p) {
    const auto at = p.rfind('/');
    return at == std::string_view::npos ? p : p.substr(at + 1);
}

Status LinkCheck::check(const std::vector<std::string>& folders) {
    for (const auto& p : folders) {
        // The state put in is a placeholder that look replaces at once; a folder met before keeps
        // its cached answer.
        auto [state, fresh] = seen_.try_emplace(p, State::folder);
        if (fresh) state->second = look(p);
        if (state->second == State::missing) break;  // missing from here on: made as plain folders
        if (state->second == State::outside)
            return link_out_of_root_error(p);
    }
    return {};
}

LinkCheck::State LinkCheck::look(const std::string& p) const {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return State::missing;
    if (!S_ISLNK(st.st_mode)) return State::folder;
    std::error_code ec;
    // Resolving follows the whole chain of links and fails on a dangling one, which then counts as
    // outside.
    fs::path real = fs::canonical(p, ec);
    return ec || !lies_within(real, real_root_) ? State::outside : State::folder;
}

std::optional<std::string> local_text(const std::string& root, std::string_view path, std::vector<std::string>* folders) {
    std::string out = root;
    if (folders) folders->clear();
    bool first = true;
    const bool inside = for_each_path_segment(path, [&](std::string_view seg) {
        // Pushing before the join leaves out both the root and the file: root /g with a/b/c lists
        // /g/a and /g/a/b and returns /g/a/b/c.
        if (folders && !first) folders->push_back(out);
        out = join(out, seg);
        first = false;
    });
    if (!inside) return std::nullopt;
    return out;
}

Result<std::string> local_path(const fs::path& root, const fs::path& real_root, const Destination& d) {
    std::vector<std::string> folders;
    auto local = local_text(root.string(), d.path, &folders);
    if (!local)
        return Error(fmt::format("invalid destination path {}: {}", shown_destination(d.path),
                                 destination_fault_text(destination_fault(d.path))));
    LinkCheck check(real_root);
    VELMAR_CHECK(check.check(folders));
    return *local;
}

}  // namespace velmar::game::reassembly
