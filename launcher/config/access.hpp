#pragma once
// Access control of the page's calls. The resolved table (built into the launcher, never changed at run
// time) lists every built-in operation the main window's page may call; the shell asks check() before
// every call that crosses from the page, and check_open_url() before the URL opener opens anything.
//
// Built-in operations are named "<module>.<operation>", e.g. "window.minimize". The host object's calls
// map to these names:
//   window.minimize() -> "window.minimize"          window.toggleMaximize() -> "window.toggle_maximize"
//   window.close()    -> "window.close"             window.hide()           -> "window.hide"
//   event.listen(), window.onFocusChanged() -> "event.listen"  (unlisten -> "event.unlisten")
//   dialog.open()     -> "dialog.open"
//   notification.isPermissionGranted() -> "notification.is_permission_granted"
//   notification.requestPermission()   -> "notification.request_permission"
//   notification.sendNotification()    -> "notification.notify"
//   opener.openUrl()  -> "opener.open_url" (then check_open_url)
// Any other name (no known module before the first ".") is one of the launcher's own commands.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace velmar::config {

namespace op {
inline constexpr std::string_view kWindowMinimize = "window.minimize";
inline constexpr std::string_view kWindowToggleMaximize = "window.toggle_maximize";
inline constexpr std::string_view kWindowClose = "window.close";
inline constexpr std::string_view kWindowHide = "window.hide";
inline constexpr std::string_view kWindowStartDragging = "window.start_dragging";
inline constexpr std::string_view kEventListen = "event.listen";
inline constexpr std::string_view kEventUnlisten = "event.unlisten";
inline constexpr std::string_view kDialogOpen = "dialog.open";
inline constexpr std::string_view kNotificationIsPermissionGranted = "notification.is_permission_granted";
inline constexpr std::string_view kNotificationRequestPermission = "notification.request_permission";
inline constexpr std::string_view kNotificationNotify = "notification.notify";
inline constexpr std::string_view kOpenerOpenUrl = "opener.open_url";
}  // namespace op

// Who makes a call: the calling window's label, its webview's label, and whether the page is the
// launcher's own embedded page (served from velmar://app).
struct Caller {
    std::string window_label;
    std::string webview_label;
    bool local = false;
};

// "*" stands for any run of characters ("/" included); everything else compares exactly, case-sensitive.
bool glob_match(std::string_view pattern, std::string_view text);

// "Command {} not allowed by ACL".
std::string not_allowed_by_acl(std::string_view command);
// "Not allowed to open url {}{}" (the second part names a program, which the page never asks for).
std::string not_allowed_to_open(std::string_view url);

class AccessTable {
public:
    struct Grant {
        bool local = true;            // matches only the launcher's own page
        std::string window_pattern;   // glob over the window label
    };

    // The launcher's resolved table: the main window's capability.
    static AccessTable resolved();

    // Whether the name is a built-in operation's ("<module>.<operation>" with a known module).
    bool is_builtin(std::string_view command) const;
    // Whether a built-in operation is in the allowed list at all (whoever calls).
    bool is_allowed_operation(std::string_view command) const { return allowed_.count(std::string(command)) != 0; }
    std::size_t allowed_count() const { return allowed_.size(); }

    // The check before every call. The launcher's own commands pass for a local page and are refused
    // for any other; a built-in operation passes when one of its grants matches the caller.
    // Error text: "Command {} not allowed by ACL".
    Status check(std::string_view command, const Caller& caller) const;

    // The URL opener's scope: some allow pattern matches the whole URL and no deny pattern does.
    // Error text: "Not allowed to open url {}{}".
    Status check_open_url(std::string_view url) const;
    const std::vector<std::string>& opener_allow() const { return opener_allow_; }

private:
    std::vector<std::string> modules_;
    std::map<std::string, std::vector<Grant>, std::less<>> allowed_;
    std::vector<std::string> opener_allow_;
    std::vector<std::string> opener_deny_;
};

}  // namespace velmar::config
