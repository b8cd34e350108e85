#include "launcher/shell/single_instance.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>

#include "launcher/logging/log.hpp"
#include "launcher/platform/folders.hpp"
#include "launcher/shell/hand_over.hpp"

namespace velmar::shell {
namespace {

constexpr char kModule[] = "velmar_launcher_lib::shell";
constexpr qint64 kMaxMessage = 1 << 20;

}  // namespace

Result<QString> single_instance_socket_path() {
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir(QString::fromLocal8Bit(runtime)).exists())
        return QDir(QString::fromLocal8Bit(runtime)).filePath(QStringLiteral("com.velmar.launcher.sock"));
    // Not a name of its own in the shared temporary folder: another user could make it first, and this
    // launcher would then run without its one instance.
    auto own = VELMAR_TRY(platform::private_temp_dir("no XDG_RUNTIME_DIR"));
    return QString::fromStdString((own / "com.velmar.launcher.sock").string());
}

SingleInstance::SingleInstance(QString socket_path, QObject* parent) : QObject(parent), path_(std::move(socket_path)) {}

SingleInstance::~SingleInstance() { close(); }

bool SingleInstance::hand_over_or_listen(const std::vector<std::string>& args, const std::string& cwd) {
    // A socket file of another user is not ours to talk to (only possible in a shared folder).
    struct stat st {};
    const bool foreign = ::lstat(path_.toLocal8Bit().constData(), &st) == 0 && st.st_uid != ::geteuid();
    if (!foreign) {
        QLocalSocket socket;
        socket.connectToServer(path_);
        if (socket.waitForConnected(1000)) {
            std::string message = encode_hand_over({args, cwd});
            // The running launcher reads no longer message (and ignores the arguments anyway): without
            // them, the start still brings its window back.
            if (message.size() > static_cast<std::size_t>(kMaxMessage)) message = encode_hand_over({{}, cwd});
            if (message.size() > static_cast<std::size_t>(kMaxMessage)) message = encode_hand_over({});
            socket.write(QByteArray::fromStdString(message));
            socket.waitForBytesWritten(2000);
            // The first instance acknowledges once it has handled the hand-over.
            socket.waitForReadyRead(2000);
            socket.disconnectFromServer();
            return true;
        }
    }
    // Nobody answers: a socket file left by a crashed instance would block listening.
    QLocalServer::removeServer(path_);
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(path_)) {
        log::warn(kModule, "single-instance socket not available",
                  log::target_fields("shell", {{"error", server_->errorString().toStdString()}}));
        return false;
    }
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::on_connection);
    return false;
}

void SingleInstance::close() {
    if (server_) {
        server_->close();
        delete server_;
        server_ = nullptr;
    }
}

void SingleInstance::on_connection() {
    while (server_ && server_->hasPendingConnections()) {
        QLocalSocket* socket = server_->nextPendingConnection();
        struct Reading {
            QByteArray buffer;
            bool handled = false;  // the rest of what this start sends is read and dropped
        };
        auto reading = std::make_shared<Reading>();
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, socket, [this, socket, reading] {
            const QByteArray got = socket->readAll();
            if (reading->handled) return;
            reading->buffer.append(got);
            const qsizetype nl = reading->buffer.indexOf('\n');
            HandOver message;
            if (nl >= 0 && nl <= kMaxMessage) {
                message = decode_hand_over(reading->buffer.left(nl).toStdString());
            } else if (reading->buffer.size() <= kMaxMessage) {
                return;  // more to come
            } else {
                // Longer than any message is let be: its arguments are not kept. They are ignored anyway,
                // so the start is handed over as one without them.
                log::info(kModule, "second start's message too long — its arguments are not read",
                          log::target_fields("shell", {{"limit_bytes", kMaxMessage}}));
            }
            reading->buffer = QByteArray();
            reading->handled = true;
            if (handler_) handler_(message.args, message.cwd);
            socket->write("ok\n");
            socket->flush();
        });
    }
}

}  // namespace velmar::shell
