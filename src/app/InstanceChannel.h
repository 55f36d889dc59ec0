#pragma once
// The second launch: a running instance listens on a local socket in the
// private runtime folder; a later launch hands it its files (absolute paths)
// and exits. Only the same user may connect (the folder is private and the
// peer's user is checked). No files means "bring the application forward".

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

    // Hands the files to a running instance. True when one took them.
    static bool handOver(const QString& path, const std::vector<std::filesystem::path>& files);

    InstanceChannel();
    ~InstanceChannel() override;

    // Starts listening (a stale socket left by a dead instance is replaced).
    bool listen(const QString& path);
    // The files a later launch handed over, in its order.
    std::function<void(std::vector<std::filesystem::path>)> onRequest;

private:
    void accept();
    void read(QLocalSocket* socket);

    QLocalServer* server_ = nullptr;
};

}  // namespace tavrin::app
