#pragma once
// The main loop of the running application, on Qt's event loop.

#include <QObject>

#include <map>
#include <mutex>

#include "platform/MainLoop.h"

class QTimer;

namespace tavrin::app {

class QtMainLoop final : public QObject, public platform::MainLoop {
    Q_OBJECT
public:
    QtMainLoop();
    ~QtMainLoop() override;
    void post(platform::Task task) override;
    platform::TimerId schedule(double delaySeconds, platform::Task task) override;
    platform::TimerId scheduleRepeating(double intervalSeconds, platform::Task task) override;
    void cancel(platform::TimerId id) override;
    bool isMainThread() const override;

private:
    platform::TimerId addTimer(double seconds, bool repeating, platform::Task task);
    std::mutex mutex_;
    platform::TimerId nextId_ = 1;
    std::map<platform::TimerId, QTimer*> timers_;  // main thread only
};

}  // namespace tavrin::app
