#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <QFileDialog>
#include <QVariant>
#include <QWebEnginePage>

#include <gtest/gtest.h>

#include "launcher/runtime/runtime.hpp"
#include "launcher/shell/desktop_ops.hpp"
#include "launcher/shell/host_bridge.hpp"
#include "launcher/shell/scheme.hpp"
#include "tests/launcher/shell/shell_fixture.hpp"
#include "tests/support/special_files.hpp"

using namespace velmar::shell;
using velmar::shell::testing::eval_text;
using velmar::shell::testing::kCall;
using velmar::shell::testing::js_value;
using velmar::shell::testing::TestShell;
using velmar::shell::testing::wait_until;

namespace {

// Emits the event from a worker thread once the page listens for it; the event as the page got it
// (JSON text). The listener is set up again when the page's document was replaced meanwhile (the page
// may still be loading).
QString event_in_page(TestShell& t, QWebEnginePage& page, const std::string& name, const nlohmann::ordered_json& payload) {
    const QString event = QString::fromStdString(name);
    const bool listening = wait_until([&] {
        return js_value(page, QStringLiteral("if (window.__listenFor !== '%1') { window.__listenFor = '%1'; window.__got = null;"
                                             " window.__listening = null; velmarHost.event.listen('%1', e => { window.__got = e; })"
                                             ".then(() => { window.__listening = '%1'; }); } window.__listening")
                                  .arg(event))
                   .toString() == event;
    });
    if (!listening) return {};
    std::thread([&] { t.shell.app.desktop->emit(name, payload); }).join();
    return eval_text(page, "(function poll(){ if (window.__got) window.__out = JSON.stringify(window.__got); else setTimeout(poll, 10); })();");
}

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
    // The page document with its host in place (the URL is set as soon as the load starts).
    ASSERT_TRUE(velmar::shell::testing::wait_for_page(page));
    EXPECT_EQ(eval_text(page, kCall.arg("'web_base_url'", "{}")).left(4), "ok:\"");
    EXPECT_EQ(eval_text(page, kCall.arg("'Game_play'", "{}")), "err:Command Game_play not found");
    // An event from a worker thread crosses to the page.
    // the listener's id depends on how many listeners the page itself registered before
    const QString got = event_in_page(t, page, "game://status", {{"state", {{"kind", "ready"}}}});
    EXPECT_TRUE(got.startsWith(R"({"event":"game://status","id":)")) << got.toStdString();
    EXPECT_TRUE(got.endsWith(R"(,"payload":{"state":{"kind":"ready"}}})")) << got.toStdString();
}

// A page of the embedded origin that listens to nothing by itself (the background's demonstration page):
// what it gets is what the test asks for. Each event it gets lands in window.__got as "name payload".
constexpr char kRecordEvents[] =
    "window.__got = window.__got || [];"
    "window.__listen = (names) => Promise.all(names.map((n) => velmarHost.event.listen(n, (e) => {"
    " window.__got.push(e.event + ' ' + JSON.stringify(e.payload)); })));";

QStringList got_events(QWebEnginePage& page) { return js_value(page, QStringLiteral("window.__got || []")).toStringList(); }

void load_quiet_page(QWebEnginePage& page) {
    bool loaded = false;
    auto c = QObject::connect(&page, &QWebEnginePage::loadFinished, [&](bool) { loaded = true; });
    page.load(app_url(QStringLiteral("assets/background/background.html")));
    ASSERT_TRUE(wait_until([&] { return loaded; }));
    QObject::disconnect(c);
    ASSERT_TRUE(velmar::shell::testing::wait_for_page(page));
    js_value(page, QString::fromLatin1(kRecordEvents) + "1");
}

// Listens to names (a JS array text) and waits until the page has got `count` events in all.
QStringList listen_and_get(QWebEnginePage& page, const QString& names, int count) {
    js_value(page, QStringLiteral("window.__listen(%1); 1").arg(names));
    wait_until([&] { return got_events(page).size() >= count; });
    return got_events(page);
}

TEST(HostBridge, StateEventsSentBeforeThePageListensFollowItsListen) {
    TestShell t(false);
    QWebEnginePage page(t.shell.profile);
    HostBridge* bridge = attach_host(t.shell, &page, "main");
    // Sent before the page exists: the latest of each slot is kept, in the order sent.
    emit_to_pages(t.shell, "auth:needs-login", nlohmann::ordered_json::object());
    emit_to_pages(t.shell, "game://status", {{"channel", "beta"}, {"n", 1}});
    emit_to_pages(t.shell, "auth:server-down", {{"message", "down"}, {"source", "health-probe"}});
    emit_to_pages(t.shell, "game://status", {{"channel", "live"}, {"n", 2}});
    emit_to_pages(t.shell, "game://status", {{"channel", "BETA"}, {"n", 3}});
    emit_to_pages(t.shell, "page://other", {{"n", 4}});
    emit_to_pages(t.shell, "launcher://update-available", {{"available_version", "9.0.0"}});
    EXPECT_EQ(bridge->kept_count(), 4u);
    load_quiet_page(page);

    // Names without anything kept get nothing; the last listen's event comes after every earlier one.
    const QStringList got = listen_and_get(
        page, "['page://other', 'auth:ready', 'auth:needs-login', 'launcher://update-status', 'game://status',"
              " 'auth:server-down', 'launcher://update-available']", 4);
    EXPECT_EQ(got, QStringList({R"(game://status {"channel":"live","n":2})", R"(game://status {"channel":"BETA","n":3})",
                                R"(auth:server-down {"message":"down","source":"health-probe"})",
                                R"(launcher://update-available {"available_version":"9.0.0"})"}));
    EXPECT_EQ(bridge->kept_count(), 0u);

    // Once it listens, an event goes straight to it; one it does not listen to is not kept.
    emit_to_pages(t.shell, "auth:ready", {{"user", {{"id", 7}}}});
    emit_to_pages(t.shell, "page://other", {{"n", 5}});
    ASSERT_TRUE(wait_until([&] { return got_events(page).size() == 6; }));
    EXPECT_EQ(got_events(page).mid(4), QStringList({R"(auth:ready {"user":{"id":7}})", R"(page://other {"n":5})"}));
    emit_to_pages(t.shell, "launcher://settings-changed", nlohmann::ordered_json::object());
    EXPECT_EQ(bridge->kept_count(), 1u);
}

TEST(HostBridge, APageLoadedAgainGetsTheStateItMissed) {
    TestShell t(false);
    QWebEnginePage page(t.shell.profile);
    attach_host(t.shell, &page, "main");
    load_quiet_page(page);
    listen_and_get(page, "['auth:server-down']", 0);
    emit_to_pages(t.shell, "game://status", {{"channel", "live"}, {"n", 1}});
    emit_to_pages(t.shell, "auth:server-down", {{"message", "down"}});
    ASSERT_TRUE(wait_until([&] { return got_events(page).size() == 1; }));

    // A new document (the page loaded again): the state sent so far, as if it had missed it.
    const QStringList all = {R"(game://status {"channel":"live","n":1})", R"(auth:server-down {"message":"down"})"};
    load_quiet_page(page);
    EXPECT_EQ(listen_and_get(page, "['game://status', 'auth:ready', 'auth:server-down']", 2), all);

    // A sign-in that the session no longer holds (a sign-out sends no event) is not handed to a new document.
    emit_to_pages(t.shell, "auth:ready", {{"user", {{"id", 7}}}});
    load_quiet_page(page);
    EXPECT_EQ(listen_and_get(page, "['auth:ready', 'game://status']", 1), QStringList({all[0]}));
    {
        auto& session = *t.shell.app.state->session;
        std::lock_guard lock(session.mutex);
        session.value.user = velmar::WebUser{7, "aria", "Aria", 1, false};
    }
    load_quiet_page(page);
    EXPECT_EQ(listen_and_get(page, "['game://status', 'auth:ready']", 2),
              QStringList({all[0], R"(auth:ready {"user":{"id":7}})"}));
}

// What a page loaded again is handed of the sign-in is the state as it is now: not a failed sign-in
// (the answer to the page before), not what was kept before the page's sign-out (which sends no event).
TEST(HostBridge, APageLoadedAgainGetsNoSignInEventThatNoLongerHolds) {
    TestShell t(false);
    QWebEnginePage page(t.shell.profile);
    attach_host(t.shell, &page, "main");
    emit_to_pages(t.shell, "game://status", {{"channel", "live"}, {"n", 1}});
    const QStringList status = {R"(game://status {"channel":"live","n":1})"};
    // Each listen is answered in turn and what was kept follows its answer: once the last name's event
    // is in, one kept for an earlier name would be in too.
    const QString names = "['auth:error', 'auth:server-down', 'auth:needs-login', 'auth:ready', 'game://status']";

    emit_to_pages(t.shell, "auth:error", {{"message", "exchange failed: network error: refused"}});
    load_quiet_page(page);
    EXPECT_EQ(listen_and_get(page, names, 1), status);

    // Signed in, the website down (the retry's outcome), back, then signed out from the page.
    {
        auto& session = *t.shell.app.state->session;
        std::lock_guard lock(session.mutex);
        session.value.user = velmar::WebUser{7, "aria", "Aria", 1, false};
    }
    emit_to_pages(t.shell, "auth:server-down", {{"message", "server returned 503: down"}, {"retry", true}});
    EXPECT_EQ(eval_text(page, kCall.arg("'auth_logout'", "{}")), "ok:null");
    load_quiet_page(page);
    EXPECT_EQ(listen_and_get(page, names, 1), status);

    // An outcome that comes after the sign-out is the state again.
    emit_to_pages(t.shell, "auth:server-down", {{"message", "server returned 503: down"}, {"retry", true}});
    load_quiet_page(page);
    EXPECT_EQ(listen_and_get(page, names, 2),
              QStringList({R"(auth:server-down {"message":"server returned 503: down","retry":true})", status[0]}));
}

// Bytes that are not UTF-8, as they come from outside (a proxy's Latin-1 error page, a cut character,
// an overlong form, an encoded surrogate, a code point past U+10FFFF), and what the page gets for them.
struct BadText {
    const char* bytes;
    const char* page_text;  // UTF-8
};
const BadText kBadTexts[] = {
    {"server returned 502: caf\xe9", "server returned 502: caf\uFFFD"},
    {"cut at the end \xc3", "cut at the end \uFFFD"},
    {"cut inside \xe2\x82 here", "cut inside \uFFFD here"},
    {"lone \x80\x80 continuations", "lone \uFFFD\uFFFD continuations"},
    {"overlong \xc0\xaf slash", "overlong \uFFFD\uFFFD slash"},
    {"surrogate \xed\xa0\x80", "surrogate \uFFFD\uFFFD\uFFFD"},
    {"past the end \xf4\x90\x80\x80", "past the end \uFFFD\uFFFD\uFFFD\uFFFD"},
    {"valid stays: \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "valid stays: \u00e9 \u20ac \U0001F600"},
};

TEST(HostBridge, TextsThatAreNotUtf8ReachThePageAsValidTextInOneAnswer) {
    TestShell t;
    // A refusal from a task, a value from the event loop (a key and a text), each for the case its
    // argument names.
    auto bad = [](const velmar::CommandArgs& args) {
        return std::string(kBadTexts[args.payload().json().at("case").get<std::size_t>()].bytes);
    };
    t.shell.commands.add_task("test_bad_error", [bad](velmar::App&, velmar::CommandArgs args) -> asio::awaitable<velmar::CommandResult> {
        co_return velmar::Error(bad(args));
    });
    t.shell.commands.add_sync("test_bad_value", [bad](velmar::App&, const velmar::CommandArgs& args) -> velmar::CommandResult {
        return velmar::CommandValue{{"text", bad(args)}, {bad(args), 1}};
    });
    QWebEnginePage& page = *t.shell.main_window->page();
    ASSERT_TRUE(velmar::shell::testing::wait_for_page(page));
    // Every answer the bridge sends (the page's own calls go on meanwhile).
    HostBridge* bridge = t.shell.bridges.front();
    std::vector<std::pair<bool, QString>> answers;
    QObject::connect(bridge, &HostBridge::reply, bridge, [&](const QString&, int, bool ok, const QString& text) { answers.emplace_back(ok, text); });
    for (std::size_t i = 0; i < std::size(kBadTexts); ++i) {
        const BadText& c = kBadTexts[i];
        SCOPED_TRACE(c.page_text);
        const QString want = QString::fromUtf8(c.page_text);
        const QString n = QString::number(i);
        const std::string error_text = nlohmann::json(c.page_text).dump();
        const std::string value_text = nlohmann::ordered_json{{"text", c.page_text}, {c.page_text, 1}}.dump();
        answers.clear();
        EXPECT_EQ(eval_text(page, kCall.arg("'test_bad_error'", "{case: " + n + "}")), "err:" + want);
        EXPECT_EQ(eval_text(page, kCall.arg("'test_bad_value'", "{case: " + n + "}")), "ok:" + QString::fromStdString(value_text));
        // Each call answered once, with JSON text that a strict reader takes.
        const auto sent = [&](bool ok, const std::string& text) {
            return std::count(answers.begin(), answers.end(), std::pair<bool, QString>(ok, QString::fromStdString(text)));
        };
        EXPECT_EQ(sent(false, error_text), 1);
        EXPECT_EQ(sent(true, value_text), 1);
        for (const auto& [ok, text] : answers)
            EXPECT_FALSE(nlohmann::json::parse(text.toStdString(), nullptr, false).is_discarded()) << text.toStdString();
    }

    // An event whose payload holds such bytes reaches the page as valid text too.
    const auto event = nlohmann::json::parse(event_in_page(t, page, "test://bad", {{"message", kBadTexts[0].bytes}}).toStdString());
    EXPECT_EQ(event["payload"]["message"], kBadTexts[0].page_text);

    // Arguments the JSON reader refuses after the first bytes of a character: its message quotes them.
    answers.clear();
    const QString args = QString::fromUtf8("{}\xc3\xa9");
    QMetaObject::invokeMethod(bridge, "invoke", Q_ARG(QString, "test-document"), Q_ARG(int, 1), Q_ARG(QString, "auth_status"), Q_ARG(QString, args));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_FALSE(answers[0].first);
    auto text = nlohmann::json::parse(answers[0].second.toStdString());
    ASSERT_TRUE(text.is_string());
    EXPECT_TRUE(text.get<std::string>().starts_with("invalid args for command auth_status: ")) << text;
}

// A page's payload that gives an argument twice is refused, whichever command: which one the page
// meant is unclear. A member no argument takes is passed over, given twice or not.
TEST(HostBridge, AnArgumentGivenTwiceIsRefused) {
    TestShell t(false);
    QWebEnginePage page(t.shell.profile);
    HostBridge* bridge = attach_host(t.shell, &page, "main");
    load_quiet_page(page);
    const struct {
        const char* command;
        const char* args;
        const char* error;  // empty: answered
    } cases[] = {
        {"log_recent", R"({"args":{"limit":1},"args":{"limit":3}})",
         "invalid args `args` for command `log_recent`: duplicate field `args`"},
        {"log_recent", R"({"args":{"limit":1,"limit":3}})", "invalid args `args` for command `log_recent`: duplicate field `limit`"},
        {"game_install_root", R"({"channel":null,"channel":"beta"})",
         "invalid args `channel` for command `game_install_root`: duplicate field `channel`"},
        {"log_recent", R"({"args":{"limit":1},"other":1,"other":2})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        std::vector<std::pair<bool, std::string>> answers;
        auto seen = QObject::connect(bridge, &HostBridge::reply, bridge, [&](const QString&, int, bool ok, const QString& text) {
            answers.emplace_back(ok, text.toStdString());
        });
        QMetaObject::invokeMethod(bridge, "invoke", Q_ARG(QString, "test-document"), Q_ARG(int, 1), Q_ARG(QString, c.command),
                                  Q_ARG(QString, c.args));
        // A command's answer comes back through the event loop.
        ASSERT_TRUE(wait_until([&] { return !answers.empty(); }));
        QObject::disconnect(seen);
        ASSERT_EQ(answers.size(), 1u);
        if (*c.error) {
            EXPECT_FALSE(answers[0].first);
            EXPECT_EQ(answers[0].second, nlohmann::json(c.error).dump());
        } else {
            EXPECT_TRUE(answers[0].first) << answers[0].second;
        }
    }
}

TEST(HostBridge, AnswersAddressedToAnotherDocumentAreIgnored) {
    TestShell t;
    // A call that stays open until the test lets it answer (a flag of static life: nothing the task
    // holds is owned by this test's frame).
    static std::atomic<bool> release{false};
    release = false;
    t.shell.commands.add_task("test_wait", [](velmar::App& app, velmar::CommandArgs) -> asio::awaitable<velmar::CommandResult> {
        co_await velmar::run_blocking(app.runtime->blocking_executor(), [] {
            while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        });
        co_return velmar::CommandValue("own answer");
    });
    QWebEnginePage& page = *t.shell.main_window->page();
    ASSERT_TRUE(velmar::shell::testing::wait_for_page(page));
    js_value(page, "velmarHost.core.invoke('test_wait').then(v => { window.__waited = 'ok:' + v; }, e => { window.__waited = 'err:' + e; }); 1");
    // Answers of the same numbers for a document before this one (the page's own calls are numbered too).
    HostBridge* bridge = t.shell.bridges.front();
    for (int id = 1; id <= 300; ++id) Q_EMIT bridge->reply(QStringLiteral("an-older-document"), id, true, QStringLiteral("\"stale\""));
    // A call answered after them: the channel keeps its order, so the stale answers have arrived.
    EXPECT_EQ(eval_text(page, kCall.arg("'web_base_url'", "{}")).left(3), "ok:");
    EXPECT_EQ(js_value(page, "String(window.__waited)").toString(), "undefined");
    release = true;
    ASSERT_TRUE(wait_until([&] { return js_value(page, "String(window.__waited)").toString() != "undefined"; }));
    EXPECT_EQ(js_value(page, "window.__waited").toString(), "ok:own answer");
}

TEST(HostBridge, CallsQueuedFromWorkersAreDroppedWhenTheShellIsGone) {
    int exits = 0;
    {
        TestShell t;
        std::thread([&] {
            t.shell.app.desktop->emit("game://status", {{"state", {{"kind", "ready"}}}});
            t.shell.app.desktop->window_show();
            t.shell.app.desktop->exit(3);
        }).join();
        t.shell.request_exit = [&](int) { ++exits; };
    }
    // The shell (and the bridges, window and exit hook the queued calls would use) is gone now.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(exits, 0);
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
    velmar::testing::write_file(file, "{not json");
    EXPECT_FALSE(load_window_state(file, "main").has_value());
    save_window_state(file, "main", {1000, 650, 0, 0, false, false});  // a broken file is replaced whole
    EXPECT_EQ(load_window_state(file, "main")->width, 1000);
}

// A pipe in the state file's place is not read (that waits for a writer, with the window not yet shown);
// the next save replaces it with a file.
TEST(WindowState, APipeInItsPlaceIsPassedOverAndReplaced) {
    TestShell t(false);
    auto file = t.dir / ".window-state.json";
    velmar::testing::make_fifo(file);
    velmar::testing::Watchdog dog("reading the window state from a pipe");
    EXPECT_FALSE(load_window_state(file, "main").has_value());
    save_window_state(file, "main", {1000, 650, 0, 0, false, false});
    EXPECT_EQ(load_window_state(file, "main")->width, 1000);
}

TEST(WindowState, AValueOutsideItsTypeOrOfTheWrongKindMakesTheEntryIgnored) {
    TestShell t(false);
    auto file = t.dir / ".window-state.json";
    const std::pair<const char*, bool> cases[] = {
        {R"({"width": 1200, "height": 800, "x": -40, "y": 2147483647})", true},
        {R"({"width": 4294968296, "height": 800})", false},  // would narrow to 1000
        {R"({"width": 1200, "height": 800, "x": -2147483649})", false},
        {R"({"width": 1200, "height": 800, "y": 18446744073709551615})", false},
        {R"({"width": 1e3, "height": 800})", false},
        {R"({"width": 1200, "height": "800"})", false},
        {R"({"width": 1200, "height": 800, "maximized": 1})", false},
    };
    for (const auto& [entry, kept] : cases) {
        SCOPED_TRACE(entry);
        velmar::testing::write_file(file, std::string(R"({"main": )") + entry + "}");
        auto back = load_window_state(file, "main");
        EXPECT_EQ(back.has_value(), kept);
        if (back) { EXPECT_EQ(back->y, 2147483647); }
    }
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
