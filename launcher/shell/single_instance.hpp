#pragma once
// One launcher per user: the first start listens on a user-private local socket; a later start hands
// over its arguments and working folder there and ends with code 0.

#include <functional>
#include <string>
#include <vector>

#include <QObject>
#include <QString>

#include "common/error.hpp"

class QLocalServer;

namespace velmar::shell {

// $XDG_RUNTIME_DIR/com.velmar.launcher.sock, else com.velmar.launcher.sock in this user's own folder of
// the temporary folder (platform::private_temp_dir), or why that folder is refused.
Result<QString> single_instance_socket_path();

class SingleInstance final : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<void(const std::vector<std::string>& args, const std::string& cwd)>;

    explicit SingleInstance(QString socket_path, QObject* parent = nullptr);
    ~SingleInstance() override;

    // True when another instance took the hand-over (this process should end with 0); false when this
    // process is now the one instance (listening; a stale socket was removed first).
    bool hand_over_or_listen(const std::vector<std::string>& args, const std::string& cwd);
    void set_handler(Handler handler) { handler_ = std::move(handler); }
    void close();

private:
    void on_connection();

    QString path_;
    QLocalServer* server_ = nullptr;
    Handler handler_;
};

}  // namespace velmar::shell
