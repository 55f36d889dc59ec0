#include "app/QtMainLoop.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <cmath>

namespace tavrin::app {

QtMainLoop::QtMainLoop() = default;

QtMainLoop::~QtMainLoop() {
    for (auto& [id, timer] : timers_) delete timer;
}

void QtMainLoop::post(platform::Task task) {
    QMetaObject::invokeMethod(
        this, [task = std::move(task)] { task(); }, Qt::QueuedConnection);
}

platform::TimerId QtMainLoop::schedule(double delaySeconds, platform::Task task) {
    return addTimer(delaySeconds, false, std::move(task));
}

platform::TimerId QtMainLoop::scheduleRepeating(double intervalSeconds, platform::Task task) {
    return addTimer(intervalSeconds, true, std::move(task));
}

platform::TimerId QtMainLoop::addTimer(double seconds, bool repeating, platform::Task task) {
    platform::TimerId id;
    {
        std::lock_guard lock(mutex_);
        id = nextId_++;
    }
    auto install = [this, id, seconds, repeating, task = std::move(task)]() mutable {
        auto* timer = new QTimer(this);
        timer->setSingleShot(!repeating);
        timer->setTimerType(Qt::PreciseTimer);
        timer->setInterval(static_cast<int>(std::lround(std::max(0.0, seconds) * 1000.0)));
        connect(timer, &QTimer::timeout, this, [this, id, repeating, task] {
            if (!repeating) {
                auto it = timers_.find(id);
                if (it == timers_.end()) return;
                it->second->deleteLater();
                timers_.erase(it);
            }
            task();
        });
        timers_[id] = timer;
        timer->start();
    };
    if (isMainThread()) {
        install();
    } else {
        QMetaObject::invokeMethod(this, std::move(install), Qt::QueuedConnection);
    }
    return id;
}

void QtMainLoop::cancel(platform::TimerId id) {
    auto remove = [this, id] {
        auto it = timers_.find(id);
        if (it == timers_.end()) return;
        it->second->stop();
        it->second->deleteLater();
        timers_.erase(it);
    };
    if (isMainThread()) {
        remove();
    } else {
        QMetaObject::invokeMethod(this, remove, Qt::QueuedConnection);
    }
}

bool QtMainLoop::isMainThread() const {
    return QThread::currentThread() == thread();
}

}  // namespace tavrin::app
