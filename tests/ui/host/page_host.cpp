// velmar_page_host: shows the launcher's page at 1100 x 700 under velmar://app, served from the
// launcher's own embedded asset table with its content-security policy, and with a scriptable fake
// window.velmarHost (tests/ui/fake-host.js) in place of the launcher. Page tests drive it over
// QTWEBENGINE_REMOTE_DEBUGGING with puppeteer-core.
//
// Environment:
//   VELMAR_PAGE_REPLIES      JSON file with the fake host's initial set-up ({"replies": {...}, ...})
//   VELMAR_FAKE_HOST_JS      the fake host script (default: the one in the source tree)
//   VELMAR_PAGE_URL          page to open (default velmar://app/index.html)
//   VELMAR_PAGE_FROM_SOURCE  when set, serve launcher/ui/ and the generated files as they are on disk
//                            (no rebuild between edits while working on the page)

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
#include <memory>
#include <optional>

#include "launcher/config/context.hpp"

namespace {

constexpr char kScheme[] = "velmar";
constexpr char kHost[] = "app";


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

// A page from disk served like the launcher serves it: the policy as the first element of head, with
// the hashes of its inline scripts in script-src, so inline handlers and unhashed scripts stay blocked.
QByteArray withPolicy(const QByteArray& html) {
    static const QRegularExpression inlineScript(
        QStringLiteral("<script(?![^>]*\\bsrc=)[^>]*>(.*?)</script>"),
        QRegularExpression::DotMatchesEverythingOption);
    QStringList hashes;
    const QString text = QString::fromUtf8(html);
    auto it = inlineScript.globalMatch(text);
    while (it.hasNext()) hashes << sha256Source(it.next().captured(1).toUtf8());
    QString policy = QString::fromUtf8(velmar::config::kContentSecurityPolicy.data(),
                                       static_cast<qsizetype>(velmar::config::kContentSecurityPolicy.size()));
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

struct Served {
    QByteArray mime;
    QByteArray bytes;
};

class SchemeHandler : public QWebEngineUrlSchemeHandler {
public:
    // context: the launcher's embedded assets; without it, files from disk
    SchemeHandler(const velmar::config::AppContext* context, const PageFiles& files, QObject* parent)
        : QWebEngineUrlSchemeHandler(parent), context_(context), files_(files) {}

    void requestStarted(QWebEngineUrlRequestJob* job) override {
        const QUrl url = job->requestUrl();
        if (url.host() != QLatin1String(kHost)) {
            job->fail(QWebEngineUrlRequestJob::UrlNotFound);
            return;
        }
        std::optional<Served> served = context_ ? fromTable(url) : fromDisk(url);
        if (!served) {
            job->fail(QWebEngineUrlRequestJob::UrlNotFound);
            return;
        }
        auto* buffer = new QBuffer(job);
        buffer->setData(served->bytes);
        buffer->open(QIODevice::ReadOnly);
        job->reply(served->mime, buffer);
    }

private:
    std::optional<Served> fromTable(const QUrl& url) const {
        auto response = context_->serve(url.path(QUrl::FullyEncoded).toStdString());
        if (!response) return std::nullopt;
        return Served{QByteArray::fromStdString(response->mime),
                      QByteArray(reinterpret_cast<const char*>(response->bytes.data()),
                                 static_cast<qsizetype>(response->bytes.size()))};
    }

    std::optional<Served> fromDisk(const QUrl& url) const {
        QString path;
        std::optional<QByteArray> bytes = files_.find(url.path(), &path);
        if (!bytes) return std::nullopt;
        QByteArray mime = mimeFor(path);
        if (mime == "text/html") *bytes = withPolicy(*bytes);
        return Served{mime, *bytes};
    }

    const velmar::config::AppContext* context_;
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
    profile->installUrlSchemeHandler(kScheme, new SchemeHandler(context.get(), files, profile));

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
