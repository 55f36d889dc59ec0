#include "app/InstanceChannel.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>

#include <sys/socket.h>
#include <unistd.h>

#include "platform/InstanceLock.h"

namespace tavrin::app {

namespace fs = std::filesystem;

namespace {

bool samePeerUser(QLocalSocket* socket) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    const auto fd = static_cast<int>(socket->socketDescriptor());
    if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        return false;
    }
    return credentials.uid == ::getuid();
}

}  // namespace

QString InstanceChannel::socketPath(const fs::path& folder) {
    return QString::fromStdString((folder / "instance.sock").string());
}

QString InstanceChannel::defaultSocketPath() {
    return socketPath(platform::InstanceLock::defaultFolder());
}

bool InstanceChannel::handOver(const QString& path, const std::vector<fs::path>& files) {
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(kTimeoutMilliseconds)) return false;
    QJsonArray list;
    for (const auto& file : files) {
        std::error_code error;
        const fs::path absolute = fs::absolute(file, error);
        list.append(QString::fromStdString((error ? file : absolute).string()));
    }
    QByteArray payload = QJsonDocument(list).toJson(QJsonDocument::Compact);
    payload.append('\n');
    socket.write(payload);
    if (!socket.waitForBytesWritten(kTimeoutMilliseconds)) return false;
    // The instance answers once it has the request.
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(kTimeoutMilliseconds)) return false;
    }
    return socket.readLine().trimmed() == "ok";
}

InstanceChannel::InstanceChannel() : server_(new QLocalServer(this)) {
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server_, &QLocalServer::newConnection, this, &InstanceChannel::accept);
}

InstanceChannel::~InstanceChannel() = default;

bool InstanceChannel::listen(const QString& path) {
    std::error_code error;
    fs::create_directories(fs::path(path.toStdString()).parent_path(), error);
    if (server_->listen(path)) return true;
    // Nobody answers there (the handover failed before): a dead instance's socket.
    QLocalServer::removeServer(path);
    return server_->listen(path);
}

void InstanceChannel::accept() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        if (!samePeerUser(socket)) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read(socket); });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        read(socket);
    }
}

void InstanceChannel::read(QLocalSocket* socket) {
    if (socket->bytesAvailable() > kMaximumRequestBytes) {
        socket->abort();
        return;
    }
    if (!socket->canReadLine()) return;
    const QByteArray line = socket->readLine();
    const auto document = QJsonDocument::fromJson(line);
    std::vector<fs::path> files;
    if (document.isArray()) {
        for (const auto& value : document.array()) {
            const QString text = value.toString();
            if (text.startsWith(QLatin1Char('/'))) files.emplace_back(text.toStdString());
        }
    }
    socket->write("ok\n");
    socket->flush();
    if (onRequest) onRequest(std::move(files));
}

}  // namespace tavrin::app
