/*
 * Decides which calls from a page go through, using a table fixed at build time. resolved()
 * flattens the module list into full operation names with their grants; check() first asks whether
 * a name's module is known and only then looks for a grant that fits the caller. The default is
 * refusal: a name in a known module that has no entry is turned down even for the launcher's own
 * page. Opening a URL has a separate gate, check_open_url, which looks at the URL alone and not at
 * the caller.
 */
#include "launcher/config/access.hpp"

#include <algorithm>
#include <initializer_list>
#include <utility>

namespace velmar::config {
namespace {

// `ops` only refers to its array of names; the arrays behind kGranted last as long as kGranted
// itself. Listing a module claims its whole prefix, so its unlisted operations are refused instead
// of passing as launcher commands.
struct ModuleOps {
    std::string_view module;
    std::initializer_list<std::string_view> ops;
};

// What the main window's capability grants: the core modules' default sets, the nine single window
// actions, and the default sets of the six plugins.
const ModuleOps kGranted[] = {
    {"app", {"version", "name", "framework_version", "identifier", "bundle_type", "register_listener",
             "remove_listener", "supports_multiple_windows"}},
    {"event", {"listen", "unlisten", "emit", "emit_to"}},
    {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
    {"menu", {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
              "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled",
              "set_enabled", "set_accelerator", "set_as_macos_window_menu", "set_as_macos_help_menu",
              "is_checked", "set_checked", "set_icon"}},
    {"path", {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
              "is_absolute"}},
    {"resources", {"close"}},
    {"tray", {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
              "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
              "set_show_menu_on_left_click"}},
    {"webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
    {"window", {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size",
                "outer_size", "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated",
                "is_resizable", "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled",
                "title", "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors",
                "cursor_position", "theme", "is_always_on_top", "activity_name", "scene_identifier",
                "internal_toggle_maximize",
                // single permissions
                "close", "hide", "show", "minimize", "maximize", "unmaximize", "toggle_maximize", "set_title",
                "start_dragging"}},
    {"autostart", {"enable", "disable", "is_enabled"}},
    {"dialog", {"message", "open", "save"}},
    {"notification", {"is_permission_granted", "request_permission", "notify", "register_action_types",
                      "register_listener", "cancel", "get_pending", "remove_active", "get_active",
                      "check_permissions", "show", "batch", "list_channels", "delete_channel", "create_channel",
                      "permission_state"}},
    {"opener", {"open_url", "reveal_item_in_dir"}},
    {"updater", {"check", "download", "install", "download_and_install"}},
    {"window_state", {"filename", "restore_state", "save_window_state"}},
};

}  // namespace

// Works without recursion by remembering only the latest star, since an earlier star never needs
// to be revisited. The worst case is about pattern length times text length.
bool glob_match(std::string_view pattern, std::string_view text) {
    std::size_t p = 0, t = 0;
    std::size_t star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            // The star first stands for nothing; `resume` marks where its run began in case it
            // must grow.
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // On a mismatch the last star takes one more character and matching restarts after it.
            // For "*ab" against "aab", the "b" fails at index 1, `resume` becomes 1, and "ab" then
            // matches from there.
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Once the text is used up, only stars may be left in the pattern, so "main" does not match
    // "mai" and an empty pattern matches only empty text.
    return p == pattern.size();
}

std::string not_allowed_by_acl(std::string_view command) {
    return "Command " + std::string(command) + " not allowed by ACL";
}

std::string not_allowed_to_open(std::string_view url) {
    return "Not allowed to open url " + std::string(url);
}

AccessTable AccessTable::resolved() {
    AccessTable t;
    for (const auto& m : kGranted) {
        t.modules_.emplace_back(m.module);
        // Every operation gets the same grant: the local page in the window labelled exactly
        // "main".
        for (auto op : m.ops)
            t.allowed_[std::string(m.module) + "." + std::string(op)].push_back(Grant{true, "main"});
    }
    // Patterns are compared from the first character and with case, so a URL whose scheme is
    // written in capitals matches none of them.
    t.opener_allow_ = {"mailto:*", "tel:*", "http://*", "https://*"};
    return t;
}

// The module ends at the first dot, so "window.a.b" belongs to "window". A name without a dot is
// never built in.
bool AccessTable::is_builtin(std::string_view command) const {
    const auto dot = command.find('.');
    if (dot == std::string_view::npos) return false;
    const auto module = command.substr(0, dot);
    return std::find(modules_.begin(), modules_.end(), module) != modules_.end();
}

Status AccessTable::check(std::string_view command, const Caller& caller) const {
    if (!is_builtin(command)) {
        // The launcher's own commands are not in the table: a local page reaches the dispatcher, any other
        // page finds no grant.
        if (caller.local) return {};
        return Error(not_allowed_by_acl(command));
    }
    // The map's transparent comparison allows a lookup by string_view without building a string.
    const auto it = allowed_.find(command);
    if (it != allowed_.end()) {
        for (const auto& g : it->second)
            if ((!g.local || caller.local) && glob_match(g.window_pattern, caller.window_label)) return {};
    }
    // An operation that is not listed and a caller that fits no grant get the same text.
    return Error(not_allowed_by_acl(command));
}

// A deny match outweighs any allow match, and a URL that matches no allow pattern is refused.
Status AccessTable::check_open_url(std::string_view url) const {
    const auto matches = [&](const std::vector<std::string>& patterns) {
        return std::any_of(patterns.begin(), patterns.end(), [&](const auto& p) { return glob_match(p, url); });
    };
    if (matches(opener_allow_) && !matches(opener_deny_)) return {};
    return Error(not_allowed_to_open(url));
}

}  // namespace velmar::config
