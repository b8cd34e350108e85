#pragma once
// Where a destination of the run is written: its local path, kept as text, and the checks that keep
// every write inside the install root.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"
#include "common/manifest.hpp"

namespace velmar::game::reassembly {

// Paths of game files are handled as text: a path object would split each into its components.
std::string parent_of(std::string_view p);
std::string_view name_of(std::string_view p);

// The folders on the way to destinations, each looked at once per call: a link that leads outside the
// root refuses every destination below it.
class LinkCheck {
public:
    explicit LinkCheck(const std::filesystem::path& real_root) : real_root_(real_root) {}

    // Nothing outside the root is ever changed through a link: a folder on the way that is a link leading
    // outside the root refuses the destination. (A link in place of the file itself is replaced, never
    // followed.) `folders` are the folders from the root down to the file's own, outermost first.
    Status check(const std::vector<std::string>& folders);

private:
    enum class State { folder, missing, outside };
    State look(const std::string& p) const;
    const std::filesystem::path& real_root_;
    std::unordered_map<std::string, State> seen_;
};

// The destination's local path, as destination_path makes it, and the folders on the way below the root;
// none for a path the destination rule refuses.
std::optional<std::string> local_text(const std::string& root, std::string_view path, std::vector<std::string>* folders);

Result<std::string> local_path(const std::filesystem::path& root, const std::filesystem::path& real_root,
                               const Destination& d);

}  // namespace velmar::game::reassembly
