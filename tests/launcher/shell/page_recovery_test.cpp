/*
 * Kills the web page's real render process and checks how the main window recovers. Each test
 * first waits for a working page, remembers it, kills its process and waits until a different page
 * answers. Reloading is limited: after too many ends in a short time, a native message offers to
 * retry or quit. The last test compares that message's texts with those in the page's own
 * translation file.
 */
#include <signal.h>

#include <algorithm>
#include <regex>
#include <string>

#include <QAbstractButton>
#include <QMessageBox>
#include <QPointer>
#include <QWebEnginePage>

#include <gtest/gtest.h>

#include "launcher/shell/main_window.hpp"
#include "tests/launcher/shell/shell_fixture.hpp"
#include "tests/support/foundation_fixtures.hpp"

using namespace velmar::shell;
using velmar::shell::testing::eval_text;
using velmar::shell::testing::kCall;
using velmar::shell::testing::page_ready;
using velmar::shell::testing::TestShell;
using velmar::shell::testing::wait_for_page;
using velmar::shell::testing::wait_until;

namespace {

// Kills the page's render process; returns its pid.
qint64 kill_renderer(MainWindow& window) {
    const qint64 pid = window.page()->renderProcessPid();
    // A pid of 0 would make kill() signal the launcher's whole process group, so a page without a
    // process is left alone.
    if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
    return pid;
}

// The window has a new page in place of dead, up with its host.
bool page_back(MainWindow& window, const QPointer<QWebEnginePage>& dead) {
    // Readiness alone is not enough, since the old page might still be in place. If that page has
    // been deleted, the QPointer reads as null and a new page still counts as different.
    return wait_until([&] {
        QWebEnginePage* page = window.page();
        return page != dead.data() && page_ready(*page);
    });
}

TEST(PageRecovery, AKilledRenderProcessIsReplacedAndThePageAnswersAgain) {
    TestShell t;
    MainWindow& window = *t.shell.main_window;
    ASSERT_TRUE(wait_for_page(*window.page()));
    QPointer<QWebEnginePage> dead = window.page();
    ASSERT_GT(kill_renderer(window), 0);
    ASSERT_TRUE(page_back(window, dead));
    EXPECT_EQ(window.page()->url().toString(), "velmar://app/index.html");
    // A correct address only shows that the page loaded; this call also has to get an answer from
    // the host.
    EXPECT_EQ(eval_text(*window.page(), kCall.arg("'auth_status'", "{}")).left(3), "ok:");
    EXPECT_EQ(window.page_failure_message(), nullptr);
    // Events reach the page that replaced the dead one (and only it: one bridge per page).
    EXPECT_EQ(std::count_if(t.shell.bridges.begin(), t.shell.bridges.end(), [](const auto& b) { return !b.isNull(); }), 1);
}

TEST(PageRecovery, ThreeEndsWithinAMinuteShowTheNativeMessageWithRetryAndQuit) {
    TestShell t;
    // Fixes the language, because the message is compared with its English texts below.
    auto s = velmar::settings_snapshot(*t.store);
    s.general.language = "en";
    t.store->replace(s);
    MainWindow& window = *t.shell.main_window;
    ASSERT_TRUE(wait_for_page(*window.page()));
    auto die_until_message = [&] {
        // Runs one time more than the allowed reloads. With two allowed, rounds 0 and 1 each bring
        // a new page, and round 2 brings the message.
        for (int i = 0; i <= kPageReloadsAllowed; ++i) {
            QPointer<QWebEnginePage> dead = window.page();
            ASSERT_GT(kill_renderer(window), 0);
            if (i < kPageReloadsAllowed) {
                ASSERT_TRUE(page_back(window, dead)) << "reload " << i + 1;
                EXPECT_EQ(window.page_failure_message(), nullptr);
            }
        }
        ASSERT_TRUE(wait_until([&] { return window.page_failure_message() && window.page_failure_message()->isVisible(); }));
    };
    die_until_message();
    // A failed ASSERT inside the lambda leaves only the lambda, so the test has to stop itself
    // here before using a message that may not exist.
    ASSERT_FALSE(HasFatalFailure());
    QMessageBox* box = window.page_failure_message();
    EXPECT_EQ(box->text(), "Nerith is temporarily unavailable.");
    EXPECT_EQ(box->informativeText(), "Please try again in a few moments.");
    auto* retry = box->findChild<QAbstractButton*>("retry");
    auto* quit = box->findChild<QAbstractButton*>("quit");
    ASSERT_TRUE(retry && quit);
    EXPECT_EQ(retry->text(), "Retry");
    EXPECT_EQ(quit->text(), "Quit");
    // No loop: the page stays down until the user chooses.
    EXPECT_EQ(t.exit_code, -1);

    // Remembered before the click, so that the page created by the retry can be told apart from
    // the one that died last.
    QPointer<QWebEnginePage> dead = window.page();
    retry->click();
    ASSERT_TRUE(page_back(window, dead));
    ASSERT_TRUE(wait_until([&] { return window.page_failure_message() == nullptr; }));
    // Retry starts a new count: the next end is reloaded again, the third one asks again.
    die_until_message();
    ASSERT_FALSE(HasFatalFailure());
    window.page_failure_message()->findChild<QAbstractButton*>("quit")->click();
    EXPECT_EQ(t.exit_code, 0);
}

// The page's i18n.js row for key: its French, English and Spanish texts.
std::vector<std::string> page_texts(const std::string& key) {
    const std::string text = velmar::testing::read_file(std::string(VELMAR_SOURCE_DIR) + "/launcher/ui/app/i18n.js");
    std::smatch m;
    // The dots of the key are escaped so that they match only dots: boot.error.title becomes
    // boot\.error\.title. Each text runs up to the next single quote, so the row must have exactly
    // three quoted texts after its key.
    const std::regex row("\\['" + std::regex_replace(key, std::regex("\\."), "\\.") + "', '([^']*)', '([^']*)', '([^']*)'\\]");
    // An absent or differently shaped row gives an empty list, which the size checks in the test
    // below report.
    if (!std::regex_search(text, m, row)) return {};
    return {m[1], m[2], m[3]};
}

TEST(PageRecovery, TheMessageSpeaksWithThePagesOwnErrorTexts) {
    const char* languages[] = {"fr", "en", "es"};
    const auto titles = page_texts("boot.error.title");
    const auto hints = page_texts("boot.error.hint");
    const auto retries = page_texts("boot.error.retry");
    // These checks must stop the test, since the loop reads three entries from each list.
    ASSERT_EQ(titles.size(), 3u);
    ASSERT_EQ(hints.size(), 3u);
    ASSERT_EQ(retries.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(languages[i]);
        const PageFailureTexts texts = page_failure_texts(languages[i]);
        EXPECT_EQ(texts.title, titles[i]);
        EXPECT_EQ(texts.hint, hints[i]);
        EXPECT_EQ(texts.retry, retries[i]);
    }
    // A language without texts of its own falls back to French, the first column.
    EXPECT_EQ(page_failure_texts("de").title, titles[0]);
    // The quit text is checked against a literal, as it is not among the rows read from the page.
    EXPECT_EQ(page_failure_texts("fr").quit, "Quitter");
}

}  // namespace
