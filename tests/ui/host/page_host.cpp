// velmar_page_host: shows the launcher's page at 1100 x 700 under velmar://app, registered and served by
// the launcher's own scheme code from its embedded asset table with its content-security policy, and with a
// scriptable fake window.velmarHost (tests/ui/fake-host.js) in place of the launcher. Page tests drive it
// over QTWEBENGINE_REMOTE_DEBUGGING with puppeteer-core.
//
// Environment:
//   VELMAR_PAGE_REPLIES      JSON file with the fake host's initial set-up ({"replies": {...}, ...})
//   VELMAR_FAKE_HOST_JS      the fake host script (default: the one in the source tree)
//   VELMAR_PAGE_URL          page to open (default velmar://app/index.html)
//   VELMAR_PAGE_FROM_SOURCE  when set, serve launcher/ui/ and the generated files as they are on disk,
//                            with the launcher's MIME types and policy (no rebuild between edits while
//                            working on the page)

#include <QApplication>
#include <QByteArray>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../../launcher/config/csp_hash.hpp"
#include "launcher/config/assets.hpp"
#include "launcher/config/context.hpp"
#include "launcher/shell/scheme.hpp"

namespace {

QByteArray readFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

// The hashes the build step puts beside a page for its inline scripts, over the text as the engine reads it
// (line ends made LF).
std::vector<std::string> inlineScriptHashes(const QByteArray& html) {
    static const QRegularExpression inlineScript(
        QStringLiteral("<script(?![^>]*\\bsrc=)[^>]*>(.*?)</script>"),
        QRegularExpression::DotMatchesEverythingOption);
    std::vector<std::string> hashes;
    auto it = inlineScript.globalMatch(QString::fromUtf8(html));
    while (it.hasNext()) {
        QByteArray text = it.next().captured(1).toUtf8();
        text.replace("\r\n", "\n");
        text.replace('\r', '\n');
        hashes.push_back(velmar::config::test::sha256_source(text.toStdString()));
    }
    return hashes;
}

// The page files as they are on disk, answered like the launcher's own handler answers them: the same
// origin check, MIME types and, for a page, the same policy as its first element of head.
class DiskPages : public QWebEngineUrlSchemeHandler {
public:
    DiskPages(QStringList roots, QObject* parent) : QWebEngineUrlSchemeHandler(parent), roots_(std::move(roots)) {}

    void requestStarted(QWebEngineUrlRequestJob* job) override {
        const QUrl url = job->requestUrl();
        QString path;
        std::optional<QByteArray> bytes;
        if (velmar::shell::is_app_origin(url) && job->requestMethod() == "GET") bytes = find(url.path(), &path);
        if (!bytes) {
            job->fail(QWebEngineUrlRequestJob::UrlNotFound);
            return;
        }
        const std::string name = path.toStdString();
        if (velmar::config::is_html_path(name)) {
            const auto page = velmar::config::serve_page(bytes->toStdString(), inlineScriptHashes(*bytes),
                                                         velmar::config::kContentSecurityPolicy);
            *bytes = QByteArray(reinterpret_cast<const char*>(page.html.data()), static_cast<qsizetype>(page.html.size()));
        }
        auto* buffer = new QBuffer(job);
        buffer->setData(*bytes);
        buffer->open(QIODevice::ReadOnly);
        job->reply(QByteArray::fromStdString(std::string(velmar::config::mime_type_for(name))), buffer);
    }

private:
    std::optional<QByteArray> find(const QString& urlPath, QString* foundPath) const {
        QString rel = QUrl::fromPercentEncoding(urlPath.toUtf8());
        while (rel.startsWith('/')) rel.remove(0, 1);
        if (rel.isEmpty()) rel = QStringLiteral("index.html");
        if (rel.contains(QStringLiteral(".."))) return std::nullopt;
        for (const QString& root : roots_) {
            const QString path = QDir(root).filePath(rel);
            if (QFileInfo(path).isFile()) {
                *foundPath = path;
                return readFile(path);
            }
        }
        return std::nullopt;
    }

    QStringList roots_;
};

QString envOr(const char* name, const QString& fallback) {
    const QByteArray v = qgetenv(name);
    return v.isEmpty() ? fallback : QString::fromLocal8Bit(v);
}

}  // namespace

int main(int argc, char** argv) {
    // The launcher's own scheme: the page runs under the origin and the flags users get.
    velmar::shell::register_app_scheme();

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("velmar_page_host"));

    std::unique_ptr<velmar::config::AppContext> context;
    if (qEnvironmentVariableIsEmpty("VELMAR_PAGE_FROM_SOURCE")) {
        auto built = velmar::config::generate_context(velmar::config::embedded_assets(), std::nullopt);
        if (!built) {
            std::fprintf(stderr, "velmar_page_host: %s\n", built.error().full().c_str());
            return 2;
        }
        context = std::make_unique<velmar::config::AppContext>(std::move(built).value());
    }

    QByteArray fake = readFile(envOr("VELMAR_FAKE_HOST_JS", QStringLiteral(VELMAR_FAKE_HOST_JS)));
    if (fake.isEmpty()) {
        std::fprintf(stderr, "velmar_page_host: cannot read the fake host script\n");
        return 2;
    }
    QByteArray init = "{}";
    const QString repliesPath = envOr("VELMAR_PAGE_REPLIES", QString());
    if (!repliesPath.isEmpty()) {
        init = readFile(repliesPath);
        if (init.trimmed().isEmpty()) {
            std::fprintf(stderr, "velmar_page_host: cannot read %s\n", qPrintable(repliesPath));
            return 2;
        }
    }

    // A named profile keeps local storage (the page's remembered language) under the test's HOME.
    auto* profile = new QWebEngineProfile(QStringLiteral("velmar-page-tests"));
    QWebEngineUrlSchemeHandler* handler = nullptr;
    if (context)
        handler = new velmar::shell::AppSchemeHandler(*context, profile);
    else
        handler = new DiskPages({QStringLiteral(VELMAR_UI_SOURCE_DIR), QStringLiteral(VELMAR_UI_GENERATED_DIR)}, profile);
    profile->installUrlSchemeHandler(velmar::shell::kAppScheme, handler);

    QWebEngineScript script;
    script.setName(QStringLiteral("velmar-fake-host"));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    script.setSourceCode(QString::fromUtf8("window.__velmarFakeInit = " + init + ";\n" + fake));
    profile->scripts()->insert(script);

    auto* page = new QWebEnginePage(profile);
    auto* view = new QWebEngineView;
    view->setPage(page);
    view->resize(1100, 700);
    view->setWindowTitle(QStringLiteral("velmar page host"));
    view->show();
    page->load(QUrl(envOr("VELMAR_PAGE_URL", QStringLiteral("velmar://app/index.html"))));
    const int rc = app.exec();
    // the page must go before its profile
    delete view;
    delete page;
    delete profile;
    return rc;
}
