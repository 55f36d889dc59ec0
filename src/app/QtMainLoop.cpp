#include "app/QtMainLoop.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "platform/HandOver.h"

namespace tavrin::app {

namespace {
// Qt hands a posted event to the main thread under a lock inside its own
// library, which ThreadSanitizer does not see. A wake event is made on the
// posting thread and read and deleted on the main thread; these two tell
// the sanitizer about that hand-over (nothing in other builds).
void releaseWakeEvent(const void* tag) {
    platform::handOverRelease(tag);
}
void acquireWakeEvents(const void* tag) {
    platform::handOverAcquire(tag);
}

// The event that tells the main thread there is queued work.
QEvent::Type wakeEventType() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}
}  // namespace

QtMainLoop::QtMainLoop() : spareWake_(new QEvent(wakeEventType())) {}

QtMainLoop::~QtMainLoop() {
    // Wake events still queued are deleted by QObject's destructor.
    acquireWakeEvents(this);
    delete spareWake_;
    for (auto& [id, timer] : timers_) delete timer;
}

void QtMainLoop::post(platform::Task task) {
    enqueue(std::move(task));
}

void QtMainLoop::enqueue(platform::Task task) {
    bool wake = false;
    QEvent* event = nullptr;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(task));
        wake = !wakePending_;
        wakePending_ = true;
        if (wake) event = std::exchange(spareWake_, nullptr);
    }
    // The event carries nothing: the work is in the queue.
    if (!wake) return;
    if (!event) event = new QEvent(wakeEventType());
    releaseWakeEvent(this);
    QCoreApplication::postEvent(this, event);
}

bool QtMainLoop::event(QEvent* event) {
    acquireWakeEvents(this);
    if (event->type() != wakeEventType()) return QObject::event(event);
    drain();
    return true;
}

void QtMainLoop::drain() {
    std::deque<platform::Task> tasks;
    {
        std::lock_guard lock(mutex_);
        tasks.swap(queue_);
        wakePending_ = false;
        if (!spareWake_) spareWake_ = new QEvent(wakeEventType());
    }
    for (auto& task : tasks) runTask(task);
}

void QtMainLoop::runTask(const platform::Task& task) {
    if (!taskTimer_) {
        task();
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    task();
    // Copied: the task may have replaced the timer.
    const TaskTimer timer = taskTimer_;
    if (timer)
        timer(task.target_type(),
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                  .count());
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
        // The id is live before any thread can learn it, so a cancel can
        // never come first.
        std::lock_guard lock(mutex_);
        id = nextId_++;
        live_.insert(id);
    }
    if (isMainThread()) {
        install(id, seconds, repeating, std::move(task));
    } else {
        enqueue([this, id, seconds, repeating, task = std::move(task)]() mutable {
            install(id, seconds, repeating, std::move(task));
        });
    }
    return id;
}

void QtMainLoop::install(platform::TimerId id, double seconds, bool repeating,
                         platform::Task task) {
    {
        std::lock_guard lock(mutex_);
        if (!live_.contains(id)) return;  // cancelled before it was made
    }
    auto* timer = new QTimer(this);
    timer->setSingleShot(!repeating);
    timer->setTimerType(Qt::PreciseTimer);
    timer->setInterval(static_cast<int>(std::lround(std::max(0.0, seconds) * 1000.0)));
    connect(timer, &QTimer::timeout, this, [this, id, repeating, task = std::move(task)] {
        // A cancel from another thread may still be on its way to dispose():
        // the live set decides.
        if (!claimFiring(id, repeating)) {
            dispose(id);
            return;
        }
        if (!repeating) dispose(id);
        runTask(task);
    });
    timers_[id] = timer;
    timer->start();
}

bool QtMainLoop::claimFiring(platform::TimerId id, bool repeating) {
    std::lock_guard lock(mutex_);
    auto it = live_.find(id);
    if (it == live_.end()) return false;
    if (!repeating) live_.erase(it);
    return true;
}

void QtMainLoop::dispose(platform::TimerId id) {
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    it->second->stop();
    it->second->deleteLater();
    timers_.erase(it);
}

void QtMainLoop::cancel(platform::TimerId id) {
    {
        std::lock_guard lock(mutex_);
        if (live_.erase(id) == 0) return;  // fired, cancelled, or never scheduled
    }
    if (isMainThread()) {
        dispose(id);
    } else {
        enqueue([this, id] { dispose(id); });
    }
}

size_t QtMainLoop::liveTimerCount() const {
    std::lock_guard lock(mutex_);
    return live_.size();
}

bool QtMainLoop::isMainThread() const {
    return QThread::currentThread() == thread();
}

namespace {
void runAtMainLevel(QPointer<QObject> context, std::function<void()> task, int delay) {
    if (!context) return;
    QTimer::singleShot(delay, context.data(), [context, task = std::move(task)]() mutable {
        if (QThread::currentThread()->loopLevel() > 1) {
            runAtMainLevel(context, std::move(task), kNestedLoopRecheckMilliseconds);
            return;
        }
        task();
    });
}
}  // namespace

void runWhenNotNested(QObject* context, std::function<void()> task) {
    runAtMainLevel(QPointer<QObject>(context), std::move(task), 0);
}

void QtMainLoop::runFor(double seconds) {
    // A nested loop of its own, ended by a timer of its own: the wait ends on
    // time whatever the events it runs do.
    QEventLoop nested;
    QTimer::singleShot(std::max(0, static_cast<int>(std::lround(seconds * 1000))), &nested,
                       &QEventLoop::quit);
    nested.exec();
}

}  // namespace tavrin::app
