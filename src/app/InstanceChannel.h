#pragma once
// The second launch: a running instance listens on a local socket in the
// private runtime folder; a later launch hands it its files (absolute paths,
// their bytes kept as Paths.h's storedPathText writes them) and exits. Only
// the same user may connect, both ways: the folder must be private (a link
// or another user's folder is refused), the instance checks the peer's user
// and the later launch checks the instance's user before handing anything
// over. No files means "bring the application forward".
//
// One instance serves the socket: the one that holds the server lock beside
// it ("instance.sock.lock", see platform::ServerLock). It alone makes the
// socket, replaces one an ended instance left and removes its own (only
// while it is still its own) when it goes. Launches started together decide
// by the lock: the one that takes it serves, the others wait for its socket
// to answer and hand their files over, so one instance holds every file.
//
// File names longer than the system's path limit are refused where the
// request is read (logged once per request), so that no open, alert or
// message ever works on a name of megabytes.
//
// A request is answered at once and handed to `onRequest` from the main
// loop, after the socket's own handler has returned and outside any nested
// event loop (runWhenNotNested): whatever the request opens (panels,
// alerts) never runs inside the socket's callback, so the socket may go
// away meanwhile.

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "platform/InstanceLock.h"

class QSocketNotifier;
class QLocalSocket;

namespace tavrin::app {

class InstanceChannel final : public QObject {
    Q_OBJECT
public:
    static constexpr int kTimeoutMilliseconds = 2000;
    // How long a launch that found the server lock held waits for its
    // holder (an instance starting, or one quitting) to answer or let go.
    static constexpr int kStartupWaitMilliseconds = 20'000;
    // Between two looks at the socket and the lock while a launch waits.
    static constexpr int kRetryMilliseconds = 20;
    static constexpr qint64 kMaximumRequestBytes = 16 * 1024 * 1024;
    // The longest file name a request may hand over: the system's path
    // limit (PATH_MAX counts the terminating zero). A longer one could not
    // be opened; it is refused where the request is read, with a log line.
    static constexpr size_t kLongestFileName = 4095;

    // The socket path: "instance.sock" in `folder` (default: the private runtime folder).
    static QString socketPath(const std::filesystem::path& folder);
    static QString defaultSocketPath();
    // The server lock's file beside the socket.
    static std::filesystem::path lockPath(const QString& socketPath);

    // Hands the files to a running instance. True when one of this user took them.
    static bool handOver(const QString& path, const std::vector<std::filesystem::path>& files);

    // What a launch does with its files.
    struct Arrival {
        enum class Role {
            handedOver,  // an instance took them: the launch ends
            serve,       // this launch holds the server lock: it is the instance
            standalone,  // no channel can be used here: an instance without one
            unanswered,  // the lock's holder never answered: the launch ends with a message
        };
        Role role = Role::standalone;
        std::unique_ptr<platform::ServerLock> lock;  // serve
    };
    // Hands the files to the instance that serves the socket; when none
    // does, takes the server lock. While another process holds the lock
    // (an instance still starting, or quitting), waits for it to answer or
    // to let the lock go, for at most `waitMilliseconds`.
    static Arrival arrive(const QString& path, const std::vector<std::filesystem::path>& files,
                          int waitMilliseconds = kStartupWaitMilliseconds);

    // The request line for the files (made absolute) and the files of a line.
    static QByteArray encodeRequest(const std::vector<std::filesystem::path>& files);
    static std::vector<std::filesystem::path> decodeRequest(const QByteArray& line);

    InstanceChannel();
    ~InstanceChannel() override;

    // Starts serving the socket with the server lock (taken here when not
    // given; false without touching anything when another process holds
    // it). A socket an ended instance left is replaced. False when the
    // folder is refused or the socket cannot be made.
    bool listen(const QString& path, std::unique_ptr<platform::ServerLock> lock = nullptr);
    bool isListening() const { return listenFd_ >= 0; }
    // The files a later launch handed over, in its order; called from the
    // main loop once the socket's handler has returned.
    std::function<void(std::vector<std::filesystem::path>)> onRequest;

private:
    void accept();
    void read(QLocalSocket* socket);
    void close();

    std::unique_ptr<platform::ServerLock> lock_;
    int listenFd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
    QByteArray socketFile_;
    // The socket file this instance made: only that one is removed.
    dev_t socketDevice_ = 0;
    ino_t socketInode_ = 0;
};

}  // namespace tavrin::app
