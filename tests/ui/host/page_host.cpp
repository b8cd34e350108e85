// velmar_page_host: shows the launcher's page at 1100 x 700 under velmar://app, with a scriptable
// fake window.velmarHost (tests/ui/fake-host.js) in place of the launcher. Page tests drive it over
// QTWEBENGINE_REMOTE_DEBUGGING with puppeteer-core.
//
// Environment:
//   VELMAR_PAGE_REPLIES   JSON file with the fake host's initial set-up ({"replies": {...}, ...})
//   VELMAR_FAKE_HOST_JS   the fake host script (default: the one in the source tree)
//   VELMAR_PAGE_URL       page to open (default velmar://app/index.html)

#include <QApplication>
#include <QByteArray>
#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

#include <cstdio>
#include <optional>

namespace {

constexpr char kScheme[] = "velmar";
constexpr char kHost[] = "app";

// The launcher's configured policy; script-src gains the page's inline-script hashes when served.
constexpr char kPolicy[] =
    "default-src 'self'; "
    "img-src 'self' data: blob: https: http://localhost:3000 http://localhost http://127.0.0.1; "
    "media-src 'self' https: http://localhost:3000 http://localhost http://127.0.0.1; "
    "style-src 'self' 'unsafe-inline'; "
    "script-src 'self'; "
    "connect-src 'self' ipc: http://ipc.localhost http://localhost:3000 http://localhost http://127.0.0.1; "
    "font-src 'self' data:";

QByteArray readFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

QByteArray mimeFor(const QString& path) {
    const QString ext = QFileInfo(path).suffix().toLower();
    if (ext == "html" || ext == "htm") return "text/html";
    if (ext == "js" || ext == "mjs") return "text/javascript";
    if (ext == "css") return "text/css";
    if (ext == "png") return "image/png";
    if (ext == "webp") return "image/webp";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "woff2") return "font/woff2";
    if (ext == "json") return "application/json";
    if (ext == "md") return "text/markdown";
    return "application/octet-stream";
}

QString sha256Source(QByteArray text) {
    text.replace("\r\n", "\n");
    text.replace('\r', '\n');
    const QByteArray digest = QCryptographicHash::hash(text, QCryptographicHash::Sha256);
    return QStringLiteral("'sha256-%1'").arg(QString::fromLatin1(digest.toBase64()));
}

// The page as the launcher serves it: its policy as the first element of head, with the hashes of
// its inline scripts in script-src, so inline handlers and unhashed scripts stay blocked here too.
QByteArray withPolicy(const QByteArray& html) {
    static const QRegularExpression inlineScript(
        QStringLiteral("<script(?![^>]*\\bsrc=)[^>]*>(.*?)</script>"),
        QRegularExpression::DotMatchesEverythingOption);
    QStringList hashes;
    const QString text = QString::fromUtf8(html);
    auto it = inlineScript.globalMatch(text);
    while (it.hasNext()) hashes << sha256Source(it.next().captured(1).toUtf8());
    QString policy = QString::fromLatin1(kPolicy);
    if (!hashes.isEmpty())
        policy.replace(QStringLiteral("script-src 'self'"), QStringLiteral("script-src 'self' ") + hashes.join(' '));
    const QByteArray meta =
        "<meta http-equiv=\"Content-Security-Policy\" content=\"" + policy.toUtf8() + "\">";
    QByteArray out = html;
    const int head = out.indexOf("<head>");
    if (head >= 0) out.insert(head + 6, "\n" + meta);
    return out;
}

class PageFiles {
public:
    explicit PageFiles(QStringList roots) : roots_(std::move(roots)) {}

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

private:
    QStringList roots_;
};

class SchemeHandler : public QWebEngineUrlSchemeHandler {
public:
    explicit SchemeHandler(const PageFiles& files, QObject* parent) : QWebEngineUrlSchemeHandler(parent), files_(files) {}

    void requestStarted(QWebEngineUrlRequestJob* job) override {
        const QUrl url = job->requestUrl();
        if (url.host() != QLatin1String(kHost)) {
            job->fail(QWebEngineUrlRequestJob::UrlNotFound);
            return;
        }
        QString path;
        std::optional<QByteArray> bytes = files_.find(url.path(), &path);
        if (!bytes) {
            job->fail(QWebEngineUrlRequestJob::UrlNotFound);
            return;
        }
        QByteArray mime = mimeFor(path);
        if (mime == "text/html") *bytes = withPolicy(*bytes);
        auto* buffer = new QBuffer(job);
        buffer->setData(*bytes);
        buffer->open(QIODevice::ReadOnly);
        job->reply(mime, buffer);
    }

private:
    const PageFiles& files_;
};

QString envOr(const char* name, const QString& fallback) {
    const QByteArray v = qgetenv(name);
    return v.isEmpty() ? fallback : QString::fromLocal8Bit(v);
}

}  // namespace

int main(int argc, char** argv) {
    QWebEngineUrlScheme scheme(kScheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled |
                    QWebEngineUrlScheme::LocalAccessAllowed);
    QWebEngineUrlScheme::registerScheme(scheme);

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("velmar_page_host"));

    const QStringList roots = {QStringLiteral(VELMAR_UI_SOURCE_DIR), QStringLiteral(VELMAR_UI_GENERATED_DIR)};
    PageFiles files(roots);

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
    profile->installUrlSchemeHandler(kScheme, new SchemeHandler(files, profile));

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
