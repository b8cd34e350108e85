/*
 * Drives the shell's handlers for window closing, the tray menu, the tray icon and a second start,
 * mostly by calling them directly, and in a few tests through real Qt objects and events. Each
 * test builds its own TestShell and judges a handler by what it leaves there: the main window's
 * visibility and minimized state, and the exit code. An exit code of -1 means nobody has asked to
 * quit; quitting sets it to 0.
 */
#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QSystemTrayIcon>
#include <QWidget>

#include <vector>

#include <gtest/gtest.h>

#include "launcher/shell/handlers.hpp"
#include "launcher/shell/setup.hpp"
#include "tests/launcher/shell/shell_fixture.hpp"

using namespace velmar::shell;
using velmar::shell::testing::TestShell;
using velmar::shell::testing::wait_until;

namespace {

TEST(CloseRequest, GoesAheadUnlessTheWindowCanHideInTheTray) {
    struct Case {
        const char* name;
        bool minimize_to_tray;
        bool tray;
        bool close_goes_ahead;
    };
    const Case cases[] = {
        {"minimizeToTray off", false, true, true},
        {"minimizeToTray on, tray shown", true, true, false},
        // Hiding with no tray to bring the window back would leave it unreachable.
        {"minimizeToTray on, no tray", true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestShell t;
        // Replaces the real tray lookup, so the result does not depend on the desktop running the
        // tests.
        t.shell.tray_check = [&] { return c.tray; };
        t.set_minimize_to_tray(c.minimize_to_tray);
        t.shell.main_window->show();
        EXPECT_EQ(on_main_window_event(t.shell), c.close_goes_ahead);
        // The handler only hides or answers; it never closes the window itself. When the close
        // goes ahead, the window is therefore still visible here.
        EXPECT_EQ(t.shell.main_window->isVisible(), c.close_goes_ahead);  // hidden only when kept
    }
}

TEST(CloseRequest, ReadsTheSettingAtEachClose) {
    TestShell t;
    t.shell.tray_check = [] { return true; };
    // Connects the window's real close() to the handler, which the test above calls directly.
    t.shell.main_window->install_close_handler();
    t.shell.main_window->show();
    t.set_minimize_to_tray(true);
    EXPECT_FALSE(t.shell.main_window->close());  // refused: hidden instead
    EXPECT_FALSE(t.shell.main_window->isVisible());
    // A refused close must leave the window object alive, since the tray later shows this same
    // window again.
    EXPECT_NE(t.shell.main_window.data(), nullptr);
    t.shell.main_window->show();
    // No handler is reinstalled after this change, so a setting cached at installation would make
    // the next close fail the test.
    t.set_minimize_to_tray(false);
    EXPECT_TRUE(t.shell.main_window->close());
}

TEST(Tray, MenuItemsAndIconComeFromTheContext) {
    TestShell t;
    ASSERT_TRUE(build_tray(t.shell).ok());
    ASSERT_NE(t.shell.tray, nullptr);
    EXPECT_EQ(t.shell.tray->objectName(), "velmar-tray");
    EXPECT_EQ(t.shell.tray->toolTip(), "Nerith");
    EXPECT_FALSE(t.shell.tray->icon().isNull());
    QMenu* menu = t.shell.tray->contextMenu();
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->actions().size(), 2);
    EXPECT_EQ(menu->actions()[0]->objectName(), "tray-open");
    EXPECT_EQ(menu->actions()[0]->text(), "Ouvrir");
    EXPECT_EQ(menu->actions()[1]->objectName(), "tray-quit");
    EXPECT_EQ(menu->actions()[1]->text(), "Quitter");
    for (QAction* a : menu->actions()) {
        EXPECT_TRUE(a->isEnabled());
        EXPECT_TRUE(a->shortcut().isEmpty());
    }
    // Choosing "Quitter" in the menu reaches the menu handler.
    menu->actions()[1]->trigger();
    EXPECT_EQ(t.exit_code, 0);
}

TEST(Tray, MenuHandlerOpensOrQuitsByExactId) {
    TestShell t;
    // Minimizing before hiding leaves both states set, so opening has to undo both: show() alone
    // would bring back a minimized window.
    t.shell.main_window->showMinimized();
    t.shell.main_window->hide();
    // Ids are compared exactly: different case or a trailing space matches nothing, so the window
    // stays hidden and no quit is requested.
    on_tray_menu_event(t.shell, "Tray-Open");
    on_tray_menu_event(t.shell, "tray-quit ");
    EXPECT_FALSE(t.shell.main_window->isVisible());
    EXPECT_EQ(t.exit_code, -1);
    on_tray_menu_event(t.shell, "tray-open");
    EXPECT_TRUE(t.shell.main_window->isVisible());
    EXPECT_FALSE(t.shell.main_window->isMinimized());
    on_tray_menu_event(t.shell, "tray-quit");
    EXPECT_EQ(t.exit_code, 0);
}

TEST(Tray, OnlyALeftButtonReleaseBringsTheWindowBack) {
    using K = TrayIconEvent::Kind;
    using B = TrayIconEvent::Button;
    using S = TrayIconEvent::State;
    struct Case {
        TrayIconEvent event;
        bool shows;
    };
    const Case cases[] = {
        {{K::Click, B::Left, S::Up}, true},       {{K::Click, B::Left, S::Down}, false},
        {{K::Click, B::Right, S::Up}, false},     {{K::Click, B::Middle, S::Up}, false},
        {{K::DoubleClick, B::Left, S::Up}, false}, {{K::Enter, B::Left, S::Up}, false},
        {{K::Move, B::Left, S::Up}, false},        {{K::Leave, B::Left, S::Up}, false},
    };
    TestShell t;
    for (const auto& c : cases) {
        // The cases have no names, so the trace packs the event into one number: kind in the
        // hundreds, button in the tens, state in the units.
        SCOPED_TRACE(static_cast<int>(c.event.kind) * 100 + static_cast<int>(c.event.button) * 10 +
                     static_cast<int>(c.event.state));
        // Hidden again for each case, because the first one shows the window and would otherwise
        // make the following cases look as if they had shown it too.
        t.shell.main_window->showMinimized();
        t.shell.main_window->hide();
        on_tray_icon_event(t.shell, c.event);
        EXPECT_EQ(t.shell.main_window->isVisible(), c.shows);
        if (c.shows) { EXPECT_FALSE(t.shell.main_window->isMinimized()); }
    }
    EXPECT_EQ(t.exit_code, -1);
}

TEST(Tray, TheX11IconActsOnTheLeftReleaseOverItNotOnThePress) {
    // Qt's X11 tray icon is a widget of this name that reports a left press as a click.
    TestShell t;
    ASSERT_TRUE(build_tray(t.shell).ok());
    // Created after build_tray and never passed to it, so the shell has to recognise this widget
    // from the events it receives.
    QWidget icon;
    icon.setObjectName(QStringLiteral("QSystemTrayIconSys"));
    icon.resize(24, 24);
    struct Step {
        QEvent::Type type;
        Qt::MouseButton button;
        QPoint at;
    };
    // The icon is 24 pixels wide and high: (12, 12) is its centre, while x = 40 lies beyond its
    // right edge.
    const QPoint in(12, 12), out(40, 12);
    constexpr auto Press = QEvent::MouseButtonPress, Release = QEvent::MouseButtonRelease, Double = QEvent::MouseButtonDblClick;
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool shows;
    };
    // The cases share one shell, so their order matters. The release away from the icon must also
    // forget its press, or the lone release in the next case would complete it and show the
    // window. In a double click, the first press and release have already acted, so the second
    // release must not act again.
    const Case cases[] = {
        {"a press without release", {{Press, Qt::LeftButton, in}}, false},
        {"a press released over the icon", {{Press, Qt::LeftButton, in}, {Release, Qt::LeftButton, in}}, true},
        {"a press released away from the icon", {{Press, Qt::LeftButton, in}, {Release, Qt::LeftButton, out}}, false},
        {"a release without its press", {{Release, Qt::LeftButton, in}}, false},
        {"the second half of a double click", {{Double, Qt::LeftButton, in}, {Release, Qt::LeftButton, in}}, false},
        {"the right button", {{Press, Qt::RightButton, in}, {Release, Qt::RightButton, in}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        t.shell.main_window->hide();
        for (const auto& step : c.steps) {
            // Qt reports the buttons still down after the event: a press includes its own button,
            // a release no longer does.
            const Qt::MouseButtons held = step.type == Release ? Qt::NoButton : Qt::MouseButtons(step.button);
            QMouseEvent e(step.type, QPointF(step.at), QPointF(icon.mapToGlobal(step.at)), step.button, held, Qt::NoModifier);
            QApplication::sendEvent(&icon, &e);
        }
        EXPECT_EQ(t.shell.main_window->isVisible(), c.shows);
    }
}

TEST(SecondInstance, ShowsTheHiddenOrMinimizedWindow) {
    TestShell t;
    t.shell.main_window->hide();
    // The window comes back whatever the second start passes along: unknown arguments here,
    // nothing at all below.
    on_second_instance(t.shell, {"velmar_launcher", "--anything"}, "/");
    EXPECT_TRUE(t.shell.main_window->isVisible());
    t.shell.main_window->showMinimized();
    t.shell.main_window->hide();
    on_second_instance(t.shell, {}, "");
    EXPECT_TRUE(t.shell.main_window->isVisible());
    EXPECT_FALSE(t.shell.main_window->isMinimized());
    EXPECT_EQ(t.exit_code, -1);
}

TEST(Handlers, DoNothingWithoutAMainWindow) {
    TestShell t(false);
    // The setting and the tray both allow hiding here, so the close handler must cope with having
    // no window to hide.
    t.set_minimize_to_tray(true);
    t.shell.tray_check = [] { return true; };
    EXPECT_FALSE(on_main_window_event(t.shell));
    on_tray_menu_event(t.shell, "tray-open");
    on_tray_icon_event(t.shell, {});
    on_second_instance(t.shell, {}, "");
    EXPECT_EQ(t.exit_code, -1);
}

}  // namespace
