#pragma once
// The page's origin velmar://app: a custom scheme registered before the application object exists,
// served from the embedded page files.

#include <QUrl>
#include <QWebEngineUrlSchemeHandler>

#include "launcher/shell/page_config.hpp"

namespace velmar::shell {

inline constexpr char kAppScheme[] = "velmar";
inline constexpr char kAppHost[] = "app";

// Must run before QApplication is constructed.
void register_app_scheme();

// Whether url belongs to the embedded page's origin (velmar://app).
bool is_app_origin(const QUrl& url);

// The URL of a page file of the embedded set ("index.html" -> velmar://app/index.html).
QUrl app_url(const QString& page);

class AppSchemeHandler final : public QWebEngineUrlSchemeHandler {
public:
    explicit AppSchemeHandler(const PageConfig& config, QObject* parent = nullptr)
        : QWebEngineUrlSchemeHandler(parent), config_(config) {}
    void requestStarted(QWebEngineUrlRequestJob* job) override;

private:
    const PageConfig& config_;
};

}  // namespace velmar::shell
