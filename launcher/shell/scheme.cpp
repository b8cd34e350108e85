/*
 * Gives the page an origin of its own and answers the requests made to it. register_app_scheme
 * declares the scheme to the engine, app_url builds addresses on it, and requestStarted turns away
 * what is_app_origin rejects before it asks the context for the file.
 */
#include "launcher/shell/scheme.hpp"

#include <QBuffer>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

namespace velmar::shell {

void register_app_scheme() {
    QWebEngineUrlScheme scheme(kAppScheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    // Secure so the page is a secure context; CORS-enabled so ES modules load from it.
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
}

bool is_app_origin(const QUrl& url) {
    // port() is -1 when the URL names no port, so the same host with ":80" is another origin.
    return url.scheme().toStdString() == config::kPageScheme && url.host().toStdString() == config::kPageHost && url.port() == -1 &&
           url.userInfo().isEmpty();
}

QUrl app_url(const QString& page) {
    QUrl url;
    url.setScheme(QString::fromUtf8(kAppScheme));
    url.setHost(QString::fromUtf8(config::kPageHost.data(), static_cast<qsizetype>(config::kPageHost.size())));
    // page comes without a leading slash, as the one a path needs after a host is added here.
    url.setPath("/" + page);
    return url;
}

void AppSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
    const QUrl url = job->requestUrl();
    if (!is_app_origin(url) || job->requestMethod() != "GET") {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    // The context percent-decodes the path itself.
    const std::string path = url.path(QUrl::FullyEncoded).toStdString();
    auto file = context_.serve(path);
    if (!file) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    // The engine reads the buffer after this method has returned, so the job owns it and setData
    // gets a copy of the bytes, file being a local.
    auto* buffer = new QBuffer(job);
    buffer->setData(QByteArray(reinterpret_cast<const char*>(file->bytes.data()), static_cast<qsizetype>(file->bytes.size())));
    buffer->open(QIODevice::ReadOnly);
    job->reply(QByteArray::fromStdString(file->mime), buffer);
}

}  // namespace velmar::shell
