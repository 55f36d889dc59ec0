#pragma once
// The main loop of the running application, on Qt's event loop.
//
// Timers may be scheduled and cancelled from any thread. A timer scheduled
// off the main thread gets its QTimer a little later, on the main thread;
// the set of live timer ids is kept under a lock so that a cancel that
// arrives before (or while) the QTimer is made still wins: a cancelled timer
// never runs its task, whichever thread cancelled it and whenever.
//
// Work handed over from other threads (posted tasks, timers to make or drop)
// waits in a queue of our own under the same lock, and one Qt event wakes
// the main thread to run it: the hand-over is ordered by that lock, not by
// Qt's internal synchronisation.

#include <QObject>

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <typeinfo>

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
    void runFor(double seconds) override;

    // Timers scheduled and not yet fired (one-shot) or cancelled; any thread.
    size_t liveTimerCount() const;

    // Told, on the main thread, how long each posted task and timer task
    // ran and the type of its function (a lambda's type names the function
    // that made it): benchmarks name the work behind a slow frame with it.
    // None by default; set it on the main thread.
    using TaskTimer = std::function<void(const std::type_info& task, double milliseconds)>;
    void setTaskTimer(TaskTimer timer) { taskTimer_ = std::move(timer); }

protected:
    bool event(QEvent* event) override;

private:
    // Any thread: queues a task for the main thread and wakes it once.
    void enqueue(platform::Task task);
    // Main thread: runs the queued tasks in the order they came.
    void drain();
    platform::TimerId addTimer(double seconds, bool repeating, platform::Task task);
    // Main thread: makes the QTimer of a live id; nothing when it was cancelled.
    void install(platform::TimerId id, double seconds, bool repeating, platform::Task task);
    // Main thread: stops and forgets the QTimer of an id, when there is one.
    void dispose(platform::TimerId id);
    // Whether the id is still live; a one-shot timer stops being live here.
    bool claimFiring(platform::TimerId id, bool repeating);
    // Main thread: runs one task, timed when a task timer is set.
    void runTask(const platform::Task& task);

    mutable std::mutex mutex_;
    platform::TimerId nextId_ = 1;      // under mutex_
    std::set<platform::TimerId> live_;  // under mutex_
    std::deque<platform::Task> queue_;  // under mutex_
    bool wakePending_ = false;          // under mutex_
    // The next wake event, made on the main thread (under mutex_): the
    // application's event filters read a posted event before this object's
    // event() runs, so a wake event must not be memory another thread wrote.
    QEvent* spareWake_ = nullptr;
    std::map<platform::TimerId, QTimer*> timers_;  // main thread only
    TaskTimer taskTimer_;                          // main thread only
};

// Runs `task` on the main thread from the event loop, after the caller has
// returned, and only at the main loop's own level: while a nested event
// loop runs (a modal dialog's exec(), a wait for an answer) the task waits
// until it has ended, looking again every kNestedLoopRecheckMilliseconds.
// Requests from outside (a later launch, a termination signal) go this way,
// so that nothing they open or close happens under a caller that is still
// inside such a loop. Dropped when `context` goes first.
inline constexpr int kNestedLoopRecheckMilliseconds = 50;
void runWhenNotNested(QObject* context, std::function<void()> task);

// The main loop after the application's event loop has ended: background
// work that still finishes (a line-index step, a syntax build) posts into
// it, and the posts are dropped instead of reaching a loop that is gone.
class ClosedMainLoop final : public platform::MainLoop {
public:
    void post(platform::Task) override {}
    platform::TimerId schedule(double, platform::Task) override { return 0; }
    platform::TimerId scheduleRepeating(double, platform::Task) override { return 0; }
    void cancel(platform::TimerId) override {}
    bool isMainThread() const override { return false; }
};

}  // namespace tavrin::app
