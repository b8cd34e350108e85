// The resolved access table: what the main window's page may call, the refusal texts, the opener's scope.
#include <gtest/gtest.h>

#include "launcher/config/access.hpp"

namespace velmar::config {
namespace {

// Checks the resolved access table from two sides: which operation names a caller may use, and
// which addresses may be handed to the opener. A last test runs glob_match on its own, without a
// table. Tests that need a table resolve their own, so they share only this constant caller.
// Refusals are compared by message as well as by status, so rewording one breaks a test.
const Caller kMainPage{"main", "main", true};

TEST(Access, TheCapabilityGrantsItsOperationsToTheMainWindow) {
    const auto t = AccessTable::resolved();
    // An exact total: adding or dropping a grant changes it, and the context test expects the same
    // number from its own table.
    EXPECT_EQ(t.allowed_count(), 132u);
    for (auto op : {op::kWindowMinimize, op::kWindowToggleMaximize, op::kWindowClose, op::kWindowHide,
                    op::kWindowStartDragging, op::kEventListen, op::kEventUnlisten, op::kDialogOpen,
                    op::kNotificationIsPermissionGranted, op::kNotificationRequestPermission,
                    op::kNotificationNotify, op::kOpenerOpenUrl}) {
        EXPECT_TRUE(t.check(op, kMainPage).ok()) << op;
    }
    // Together the two loops name 22 of the 132 grants, so the loss of another one shows only in
    // the count above.
    for (const char* other : {"window.is_maximized", "window.inner_size", "window.internal_toggle_maximize",
                              "app.version", "tray.set_tooltip", "menu.set_icon", "updater.download_and_install",
                              "window_state.save_window_state", "autostart.is_enabled", "opener.reveal_item_in_dir"})
        EXPECT_TRUE(t.check(other, kMainPage).ok()) << other;
}

TEST(Access, EverythingElseOfTheModulesIsRefusedWithTheAclText) {
    const auto t = AccessTable::resolved();
    // The last two entries show that the whole name has to match: a bare module prefix is refused,
    // and so is a name with a further part after it.
    for (const char* refused : {"window.set_size", "window.set_position", "window.set_focus", "window.set_min_size",
                                "window.set_fullscreen", "window.set_decorations", "window.set_always_on_top",
                                "window.unminimize", "window.destroy", "window.create", "webview.create_webview",
                                "webview.set_webview_zoom", "webview.print", "app.app_hide", "app.set_app_theme",
                                "opener.open_path", "window.", "event.listen.more"}) {
        const auto s = t.check(refused, kMainPage);
        ASSERT_FALSE(s.ok()) << refused;
        EXPECT_EQ(s.error().message(), "Command " + std::string(refused) + " not allowed by ACL");
    }
}

TEST(Access, CallerWindowAndOriginDecide) {
    const auto t = AccessTable::resolved();
    struct Case {
        Caller caller;
        std::string command;
        bool allowed;
    };
    // In these rows a plain command such as auth_status passes from either window as long as the
    // caller is local, while a window operation also needs the exact, case-sensitive label main. A
    // caller that is not local is refused both kinds.
    const std::vector<Case> cases = {
        {{"main", "main", true}, "auth_status", true},
        {{"main", "main", true}, "no_such_command", true},  // the dispatcher answers "not found" itself
        {{"settings", "settings", true}, "auth_status", true},
        {{"settings", "settings", true}, "window.minimize", false},
        {{"mainx", "mainx", true}, "window.minimize", false},
        {{"Main", "Main", true}, "window.minimize", false},
        {{"main", "main", false}, "window.minimize", false},
        {{"main", "main", false}, "auth_status", false},
        {{"main", "main", false}, "game_play", false},
    };
    for (const auto& c : cases) {
        const auto s = t.check(c.command, c.caller);
        EXPECT_EQ(s.ok(), c.allowed) << c.command << " from " << c.caller.window_label << " local=" << c.caller.local;
        if (!s.ok()) { EXPECT_EQ(s.error().message(), not_allowed_by_acl(c.command)); }
    }
}

TEST(Access, OpenerScopeAdmitsMailTelAndWebUrlsOnly) {
    const auto t = AccessTable::resolved();
    // The last entry has nothing after the slashes and still passes: the scope asks for the
    // prefix, not for a host.
    for (const char* ok : {"https://velmar.gg/register", "https://velmar.gg/news/12?x=1&y=/z#top", "http://example.com",
                           "http://localhost:3000/shop", "mailto:support@velmar.gg", "tel:+33123456789",
                           "https://"}) {
        EXPECT_TRUE(t.check_open_url(ok).ok()) << ok;
    }
    // Schemes are compared case-sensitively and from the first character, so upper case, a leading
    // space or a single slash is enough for a refusal.
    for (const char* refused : {"file:///etc/passwd", "HTTPS://velmar.gg", "Http://velmar.gg", "javascript:alert(1)",
                                "velmar://app/index.html", "ftp://example.com", "data:text/html,x", "/etc/passwd",
                                "", " https://velmar.gg", "MAILTO:a@b.c", "https:/velmar.gg"}) {
        const auto s = t.check_open_url(refused);
        ASSERT_FALSE(s.ok()) << refused;
        EXPECT_EQ(s.error().message(), "Not allowed to open url " + std::string(refused));
    }
}

TEST(Access, GlobStarMatchesAnyRunIncludingSlashes) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    };
    // A star may match nothing, but the literal parts need their own characters: a*a takes "aa"
    // with an empty star, yet not "a", whose one letter cannot be both ends. In "axxbyyc" the
    // stars take "xx" and "yy"; without the final c nothing is left for the last literal.
    const Case cases[] = {
        {"main", "main", true},       {"main", "main2", false},      {"main", "", false},
        {"*", "", true},              {"*", "a/b/c", true},          {"https://*", "https://a/b?c", true},
        {"https://*", "https:/", false}, {"a*b*c", "axxbyyc", true}, {"a*b*c", "axxbyy", false},
        {"*.gg/*", "velmar.gg/x/y", true}, {"a*a", "a", false},     {"a*a", "aa", true},
    };
    for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

}  // namespace
}  // namespace velmar::config
