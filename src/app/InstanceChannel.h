#pragma once
// The second launch: a running instance listens on a local socket in the
// private runtime folder; a later launch hands it its files (absolute paths,
// their bytes kept as Paths.h's storedPathText writes them) and exits. Only
// the same user may connect, both ways: the folder must be private (a link
// or another user's folder is refused), the instance checks the peer's user
// and the later launch checks the instance's user before handing anything
// over. No files means "bring the application forward".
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

#include <filesystem>
#include <functional>
#include <vector>

class QLocalServer;
class QLocalSocket;

namespace tavrin::app {

class InstanceChannel final : public QObject {
    Q_OBJECT
public:
    static constexpr int kTimeoutMilliseconds = 2000;
    static constexpr qint64 kMaximumRequestBytes = 16 * 1024 * 1024;

    // The socket path: "instance.sock" in `folder` (default: the private runtime folder).
    static QString socketPath(const std::filesystem::path& folder);
    static QString defaultSocketPath();

    // Hands the files to a running instance. True when one of this user took them.
    static bool handOver(const QString& path, const std::vector<std::filesystem::path>& files);

    // The request line for the files (made absolute) and the files of a line.
    static QByteArray encodeRequest(const std::vector<std::filesystem::path>& files);
    static std::vector<std::filesystem::path> decodeRequest(const QByteArray& line);

    InstanceChannel();
    ~InstanceChannel() override;

    // Starts listening (a stale socket left by a dead instance is replaced).
    // False when the folder is refused or the socket cannot be made.
    bool listen(const QString& path);
    // The files a later launch handed over, in its order; called from the
    // main loop once the socket's handler has returned.
    std::function<void(std::vector<std::filesystem::path>)> onRequest;

private:
    void accept();
    void read(QLocalSocket* socket);

    QLocalServer* server_ = nullptr;
};

}  // namespace tavrin::app
