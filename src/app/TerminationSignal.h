#pragma once
// SIGTERM as a quit request: the signal handler only writes a byte to a
// pipe; the main loop reads it and runs the quit flow, so the review and
// the session are handled as for File ▸ Quit.

#include <QObject>

#include <functional>

class QSocketNotifier;

namespace tavrin::app {

class TerminationSignal final : public QObject {
    Q_OBJECT
public:
    // Installs the handler; `onSignal` runs on the main thread for each
    // signal received. One instance per process.
    explicit TerminationSignal(std::function<void()> onSignal, QObject* parent = nullptr);
    ~TerminationSignal() override;
    bool isInstalled() const { return notifier_ != nullptr; }

private:
    void drain();
    std::function<void()> onSignal_;
    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace tavrin::app
