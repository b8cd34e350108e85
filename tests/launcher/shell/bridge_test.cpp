#include <fstream>
#include <thread>

#include <QFileDialog>
#include <QVariant>
#include <QWebEnginePage>

#include <gtest/gtest.h>

#include "launcher/shell/desktop_ops.hpp"
#include "launcher/shell/host_bridge.hpp"
#include "tests/launcher/shell/shell_fixture.hpp"

using namespace velmar::shell;
using velmar::shell::testing::TestShell;
using velmar::shell::testing::wait_until;

namespace {

// Runs script (which must set window.__out to a text) and waits for the text.
QString eval_text(QWebEnginePage& page, const QString& script) {
    page.runJavaScript(QStringLiteral("window.__out = undefined;") + script);
    QString out;
    wait_until([&] {
        bool done = false;
        page.runJavaScript(QStringLiteral("window.__out"), [&](const QVariant& v) {
            if (v.isValid() && !v.isNull()) {
                out = v.toString();
            }
            done = true;
        });
        wait_until([&] { return done; }, 2000);
        return !out.isNull();
    });
    return out;
}

const QString kCall = QStringLiteral(
    "window.velmarHost.core.invoke(%1, %2).then(v => { window.__out = 'ok:' + JSON.stringify(v); },"
    " e => { window.__out = 'err:' + e; });");

TEST(HostBridge, APageOfAnotherOriginIsRefusedEverything) {
    TestShell t(false);
    QWebEnginePage page(t.shell.profile);
    attach_host(t.shell, &page, "main");
    bool loaded = false;
    QObject::connect(&page, &QWebEnginePage::loadFinished, [&](bool) { loaded = true; });
    page.setHtml("<!doctype html><p>elsewhere</p>", QUrl("https://foreign.example/"));
    ASSERT_TRUE(wait_until([&] { return loaded; }));
    EXPECT_EQ(eval_text(page, kCall.arg("'auth_status'", "{}")), "err:Command auth_status not allowed by ACL");
    EXPECT_EQ(eval_text(page, kCall.arg("'window.minimize'", "{}")),
              "err:Command window.minimize not allowed by ACL");
    EXPECT_EQ(eval_text(page, kCall.arg("'event.listen'", "{event: 'auth:ready'}")),
              "err:Command event.listen not allowed by ACL");
}

TEST(HostBridge, TheEmbeddedPageIsAnsweredAndEventsReachIt) {
    TestShell t;
    QWebEnginePage& page = *t.shell.main_window->page();
    ASSERT_TRUE(wait_until([&] { return page.url().scheme() == "velmar"; }));
    EXPECT_EQ(eval_text(page, kCall.arg("'web_base_url'", "{}")).left(4), "ok:\"");
    EXPECT_EQ(eval_text(page, kCall.arg("'Game_play'", "{}")), "err:Command Game_play not found");
    // An event from a worker thread crosses to the page.
    // Set up again when the page's document has been replaced meanwhile (the page may still be loading).
    QString listening;
    ASSERT_TRUE(wait_until([&] {
        page.runJavaScript(
            "if (!window.__setUp) { window.__setUp = true; window.__got = null;"
            " velmarHost.event.listen('game://status', e => { window.__got = e; })"
            ".then(() => { window.__listening = 'yes'; }); } window.__listening",
            [&](const QVariant& v) { listening = v.toString(); });
        return listening == "yes";
    }));
    std::thread([&] { t.shell.app.desktop->emit("game://status", {{"state", {{"kind", "ready"}}}}); }).join();
    // the listener's id depends on how many listeners the page itself registered before
    const QString got = eval_text(page, "(function poll(){ if (window.__got) window.__out = JSON.stringify(window.__got); else setTimeout(poll, 10); })();");
    EXPECT_TRUE(got.startsWith(R"({"event":"game://status","id":)")) << got.toStdString();
    EXPECT_TRUE(got.endsWith(R"(,"payload":{"state":{"kind":"ready"}}})")) << got.toStdString();
}

TEST(WindowState, SavedStateRoundTripsAndBadFilesAreIgnored) {
    TestShell t(false);
    auto file = t.dir / ".window-state.json";
    save_window_state(file, "main", {1234, 777, 40, 50, true, false});
    auto back = load_window_state(file, "main");
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->width, 1234);
    EXPECT_EQ(back->height, 777);
    EXPECT_EQ(back->x, 40);
    EXPECT_EQ(back->y, 50);
    EXPECT_TRUE(back->maximized);
    EXPECT_FALSE(back->fullscreen);
    EXPECT_FALSE(load_window_state(file, "other").has_value());
    std::ofstream(file) << "{not json";
    EXPECT_FALSE(load_window_state(file, "main").has_value());
    save_window_state(file, "main", {1000, 650, 0, 0, false, false});  // a broken file is replaced whole
    EXPECT_EQ(load_window_state(file, "main")->width, 1000);
}

}  // namespace

namespace {

TEST(Dialog, TheFolderPickerAnswersAPathOrNull) {
    velmar::shell::testing::ensure_qt_app();
    const auto folder = velmar::shell::testing::test_home() / "picked";
    std::filesystem::create_directories(folder);
    struct Case {
        bool accept;
        nlohmann::json options;
        nlohmann::ordered_json expected;
    };
    const Case cases[] = {
        {true, {{"directory", true}, {"multiple", false}, {"title", "Dossier"}}, folder.string()},
        {false, {{"directory", true}}, nullptr},
        {true, {{"directory", true}, {"multiple", true}}, nlohmann::ordered_json::array({folder.string()})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options.dump());
        std::optional<nlohmann::ordered_json> answer;
        open_dialog(nullptr, c.options, [&](nlohmann::ordered_json v) { answer = std::move(v); });
        QFileDialog* dialog = nullptr;
        ASSERT_TRUE(wait_until([&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) dialog = d;
            return dialog != nullptr;
        }));
        if (c.options.contains("title")) {
            EXPECT_EQ(dialog->windowTitle(), "Dossier");
        }
        EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
        if (c.accept) {
            dialog->setDirectory(QString::fromStdString(folder.parent_path().string()));
            dialog->selectFile(QString::fromStdString(folder.string()));
            QMetaObject::invokeMethod(dialog, "accept");
        } else {
            dialog->reject();
        }
        ASSERT_TRUE(wait_until([&] { return answer.has_value(); }));
        EXPECT_EQ(*answer, c.expected);
    }
}

}  // namespace
