#include "app/InstanceChannel.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/QtMainLoop.h"
#include "platform/InstanceLock.h"
#include "platform/Log.h"
#include "platform/Paths.h"

namespace tavrin::app {

namespace fs = std::filesystem;

namespace {

bool peerIsThisUser(QLocalSocket& socket) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    const auto fd = static_cast<int>(socket.socketDescriptor());
    if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        return false;
    }
    return credentials.uid == ::getuid();
}

fs::path folderOf(const QString& socketPath) {
    return fs::path(QFile::encodeName(socketPath).toStdString()).parent_path();
}

// The socket's folder under the private folder rules; false (logged) when refused.
bool claimSocketFolder(const QString& socketPath) {
    if (auto claimed = platform::createPrivateFolder(folderOf(socketPath)); !claimed) {
        platform::log("[Tavrin] instance channel not used: " + claimed.error().description());
        return false;
    }
    return true;
}

}  // namespace

QString InstanceChannel::socketPath(const fs::path& folder) {
    return QFile::decodeName(QByteArray::fromStdString((folder / "instance.sock").native()));
}

QString InstanceChannel::defaultSocketPath() {
    return socketPath(platform::InstanceLock::defaultFolder());
}

QByteArray InstanceChannel::encodeRequest(const std::vector<fs::path>& files) {
    QJsonArray list;
    for (const auto& file : files) {
        std::error_code error;
        const fs::path absolute = fs::absolute(file, error);
        list.append(QString::fromStdString(platform::storedPathText(error ? file : absolute)));
    }
    QByteArray payload = QJsonDocument(list).toJson(QJsonDocument::Compact);
    payload.append('\n');
    return payload;
}

std::vector<fs::path> InstanceChannel::decodeRequest(const QByteArray& line) {
    const auto document = QJsonDocument::fromJson(line);
    std::vector<fs::path> files;
    if (!document.isArray()) return files;
    for (const auto& value : document.array()) {
        fs::path file = platform::pathFromStoredText(value.toString().toStdString());
        if (file.is_absolute()) files.push_back(std::move(file));
    }
    return files;
}

bool InstanceChannel::handOver(const QString& path, const std::vector<fs::path>& files) {
    if (!claimSocketFolder(path)) return false;
    // No socket, no instance: a connection could only fail, and the socket
    // classes' first use costs the launch about a millisecond.
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISSOCK(st.st_mode))
        return false;
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(kTimeoutMilliseconds)) return false;
    // Files go only to an instance of this user.
    if (!peerIsThisUser(socket)) {
        platform::log("[Tavrin] the instance socket " + path.toStdString() +
                      " belongs to another user; not used");
        socket.abort();
        return false;
    }
    socket.write(encodeRequest(files));
    if (!socket.waitForBytesWritten(kTimeoutMilliseconds)) return false;
    // The instance answers once it has the request.
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(kTimeoutMilliseconds)) return false;
    }
    return socket.readLine().trimmed() == "ok";
}

InstanceChannel::InstanceChannel() : server_(new QLocalServer(this)) {
    // Only this user reaches the socket: its folder is claimed as a private
    // folder (this user's, mode 0700) before anything listens there, and
    // every peer's credentials are checked as it connects. The socket keeps
    // the mode it is made with: Qt's option of making it this user's alone
    // binds it in a temporary folder of its own and deletes that folder
    // afterwards, a removal the launch waited up to tens of milliseconds for
    // on a file system that discards freed blocks at once.
    connect(server_, &QLocalServer::newConnection, this, &InstanceChannel::accept);
}

InstanceChannel::~InstanceChannel() = default;

bool InstanceChannel::listen(const QString& path) {
    if (!claimSocketFolder(path)) return false;
    if (server_->listen(path)) return true;
    // Nobody answers there (the handover failed before): a dead instance's socket.
    QLocalServer::removeServer(path);
    return server_->listen(path);
}

void InstanceChannel::accept() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        if (!peerIsThisUser(*socket)) {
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
    auto files = decodeRequest(socket->readLine());
    socket->write("ok\n");
    socket->flush();
    // Handled from the main loop once this handler has returned (and no
    // nested loop runs).
    runWhenNotNested(this, [this, files = std::move(files)]() mutable {
        if (onRequest) onRequest(std::move(files));
    });
}

}  // namespace tavrin::app
