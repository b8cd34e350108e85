#pragma once
// The setup hook: runs once on the main thread when the event loop is ready and the main window exists.

#include "common/error.hpp"

namespace velmar::shell {

struct ShellApp;

// Settings' system effects, tray, window presentation, close handler, update checker, Dovi server,
// show, boot session restore, background token refresh; in that order. Fails only when the tray
// cannot be built.
Status setup_app(ShellApp& shell);

// The tray icon with its menu ("tray-open", "tray-quit") and handlers; the icon is the context's
// default window icon.
Status build_tray(ShellApp& shell);

}  // namespace velmar::shell
