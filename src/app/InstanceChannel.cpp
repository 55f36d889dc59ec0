#include "app/InstanceChannel.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QSocketNotifier>

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app/QtMainLoop.h"
#include "platform/InstanceLock.h"
#include "platform/Log.h"
#include "platform/Paths.h"

namespace tavrin::app {

namespace fs = std::filesystem;

static_assert(InstanceChannel::kLongestFileName + 1 == PATH_MAX);

namespace {

// Connections a starting instance lets wait before its loop takes them.
constexpr int kListenBacklog = 64;

bool peerIsThisUser(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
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

namespace {

using Clock = std::chrono::steady_clock;

int millisecondsLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

enum class Offer { taken, noServer, failed };

// One attempt at handing the files over; the answer is awaited until the
// deadline.
Offer offer(const QString& path, const std::vector<fs::path>& files, Clock::time_point deadline) {
    // No socket, no instance: a connection could only fail, and the socket
    // classes' first use costs the launch about a millisecond.
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISSOCK(st.st_mode))
        return Offer::noServer;
    QLocalSocket socket;
    socket.connectToServer(path);
    // Refused: a socket an ended instance left, not yet replaced.
    if (!socket.waitForConnected(millisecondsLeft(deadline))) return Offer::noServer;
    // Files go only to an instance of this user.
    if (!peerIsThisUser(static_cast<int>(socket.socketDescriptor()))) {
        platform::log("[Tavrin] the instance socket " + path.toStdString() +
                      " belongs to another user; not used");
        socket.abort();
        return Offer::noServer;
    }
    socket.write(InstanceChannel::encodeRequest(files));
    if (!socket.waitForBytesWritten(millisecondsLeft(deadline))) return Offer::failed;
    // The instance answers once it has the request.
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(millisecondsLeft(deadline))) return Offer::failed;
    }
    return socket.readLine().trimmed() == "ok" ? Offer::taken : Offer::failed;
}

// The device and inode of the file at `path`, if it is a socket.
std::optional<std::pair<dev_t, ino_t>> socketFileIdentity(const char* path) {
    struct stat st {};
    if (::lstat(path, &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
    return std::pair(st.st_dev, st.st_ino);
}

}  // namespace

fs::path InstanceChannel::lockPath(const QString& socketPath) {
    return fs::path(QFile::encodeName(socketPath).toStdString() + ".lock");
}

bool InstanceChannel::handOver(const QString& path, const std::vector<fs::path>& files) {
    if (!claimSocketFolder(path)) return false;
    return offer(path, files, Clock::now() + std::chrono::milliseconds(kTimeoutMilliseconds)) ==
           Offer::taken;
}

InstanceChannel::Arrival InstanceChannel::arrive(const QString& path,
                                                 const std::vector<fs::path>& files,
                                                 int waitMilliseconds) {
    Arrival arrival;
    if (!claimSocketFolder(path)) return arrival;
    const auto deadline = Clock::now() + std::chrono::milliseconds(waitMilliseconds);
    const fs::path lockFile = lockPath(path);
    for (;;) {
        // A running instance takes the files.
        if (offer(path, files, deadline) == Offer::taken) {
            arrival.role = Arrival::Role::handedOver;
            return arrival;
        }
        // Nobody answered: whoever takes the lock serves.
        auto lock = platform::ServerLock::tryAcquire(lockFile);
        if (!lock) {
            platform::log("[Tavrin] instance channel not used: " + lock.error().description());
            return arrival;
        }
        if (*lock) {
            arrival.role = Arrival::Role::serve;
            arrival.lock = std::move(*lock);
            return arrival;
        }
        // Another launch holds it: an instance starting up (its socket
        // comes soon) or one quitting (its lock goes soon).
        if (Clock::now() >= deadline) {
            platform::log(fmt::format(
                "[Tavrin] another instance holds {} but did not answer at {} within {} seconds; "
                "the files were not opened (end that instance, or try again)",
                lockFile.string(), path.toStdString(), waitMilliseconds / 1000.0));
            arrival.role = Arrival::Role::unanswered;
            return arrival;
        }
        std::this_thread::sleep_for(
            std::min(std::chrono::milliseconds(kRetryMilliseconds),
                     std::chrono::milliseconds(millisecondsLeft(deadline))));
    }
}

// Only this user reaches the socket: its folder is claimed as a private
// folder (this user's, mode 0700) before anything listens there, and every
// peer's credentials are checked as it connects. The socket keeps the mode
// it is made with.
InstanceChannel::InstanceChannel() = default;

InstanceChannel::~InstanceChannel() {
    close();
}

bool InstanceChannel::listen(const QString& path, std::unique_ptr<platform::ServerLock> lock) {
    close();
    if (!claimSocketFolder(path)) return false;
    // Only the lock's holder makes the socket: a launch that could not take
    // it leaves the other instance's socket alone.
    if (!lock) {
        auto taken = platform::ServerLock::tryAcquire(lockPath(path));
        if (!taken || !*taken) return false;
        lock = std::move(*taken);
    }
    const QByteArray file = QFile::encodeName(path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (static_cast<size_t>(file.size()) >= sizeof address.sun_path) {
        platform::log("[Tavrin] instance channel not used: the socket path " + path.toStdString() +
                      " is too long");
        return false;
    }
    std::memcpy(address.sun_path, file.constData(), static_cast<size_t>(file.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    auto fail = [&](const char* call) {
        platform::log("[Tavrin] instance channel not used: " +
                      platform::SystemError::fromErrno(std::string(call) + "(" +
                                                       path.toStdString() + ") failed")
                          .description());
        if (fd >= 0) ::close(fd);
        return false;
    };
    if (fd < 0) return fail("socket");
    auto bind = [&] {
        return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    };
    if (!bind()) {
        // Holding the lock proves nobody serves the socket there: an ended
        // instance left it. Anything else in its place stays.
        const int error = errno;
        if (error != EADDRINUSE || !socketFileIdentity(file.constData())) {
            errno = error;
            return fail("bind");
        }
        ::unlink(file.constData());
        if (!bind()) return fail("bind");
    }
    const auto made = socketFileIdentity(file.constData());
    if (!made || ::listen(fd, kListenBacklog) != 0) {
        const bool failed = fail("listen");
        if (made) ::unlink(file.constData());
        return failed;
    }
    lock_ = std::move(lock);
    listenFd_ = fd;
    socketFile_ = file;
    socketDevice_ = made->first;
    socketInode_ = made->second;
    notifier_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &InstanceChannel::accept);
    return true;
}

void InstanceChannel::close() {
    if (listenFd_ < 0) return;
    delete notifier_;
    notifier_ = nullptr;
    // Only the socket this instance made goes (its inode cannot be another
    // file's while it listens), and before the lock does: the next holder
    // makes its own.
    if (socketFileIdentity(socketFile_.constData()) == std::pair(socketDevice_, socketInode_))
        ::unlink(socketFile_.constData());
    ::close(listenFd_);
    listenFd_ = -1;
    lock_.reset();
}

void InstanceChannel::accept() {
    for (;;) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return;  // EAGAIN: none left
        }
        if (!peerIsThisUser(fd)) {
            ::close(fd);
            continue;
        }
        auto* socket = new QLocalSocket(this);
        if (!socket->setSocketDescriptor(fd)) {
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
    const auto tooLong = std::ranges::stable_partition(
        files, [](const fs::path& file) { return file.native().size() <= kLongestFileName; });
    if (!tooLong.empty()) {
        const fs::path& first = tooLong.front();
        platform::log(fmt::format(
            "[Tavrin] a later launch handed over {} file name{} longer than the system's limit of "
            "{} bytes; refused: {} ({} bytes)",
            tooLong.size(), tooLong.size() == 1 ? "" : "s", kLongestFileName + 1,
            platform::displayPath(first), first.native().size()));
        files.erase(tooLong.begin(), tooLong.end());
        if (files.empty()) return;
    }
    // Handled from the main loop once this handler has returned (and no
    // nested loop runs).
    runWhenNotNested(this, [this, files = std::move(files)]() mutable {
        if (onRequest) onRequest(std::move(files));
    });
}

}  // namespace tavrin::app
