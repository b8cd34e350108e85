#pragma once
// The page's origin velmar://app: a custom scheme registered before the application object exists,
// served from the embedded page files.

#include <QByteArray>
#include <QUrl>
#include <QWebEngineUrlSchemeHandler>

#include "launcher/config/context.hpp"

namespace velmar::shell {

// The scheme's name as the engine wants it (config::kPageScheme).
inline const QByteArray kAppScheme = QByteArray(config::kPageScheme.data(), static_cast<qsizetype>(config::kPageScheme.size()));

// Must run before QApplication is constructed.
void register_app_scheme();

// Whether url belongs to the embedded page's origin (velmar://app).
bool is_app_origin(const QUrl& url);

// The URL of a page file of the embedded set ("index.html" -> velmar://app/index.html).
QUrl app_url(const QString& page);

class AppSchemeHandler final : public QWebEngineUrlSchemeHandler {
public:
    explicit AppSchemeHandler(const config::AppContext& context, QObject* parent = nullptr)
        : QWebEngineUrlSchemeHandler(parent), context_(context) {}
    void requestStarted(QWebEngineUrlRequestJob* job) override;

private:
    const config::AppContext& context_;
};

}  // namespace velmar::shell
