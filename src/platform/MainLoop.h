#pragma once
// The main thread's event loop: posted tasks, one-shot and repeating timers,
// cancellable delayed work. The application installs a Qt-backed loop; tests
// install ManualMainLoop, whose time only moves when the test advances it.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/Clock.h"

namespace tavrin::platform {

using Task = std::function<void()>;
using TimerId = uint64_t;  // 0 is never a valid timer

class MainLoop {
public:
    virtual ~MainLoop() = default;
    // Runs the task on the main thread after the work already posted. Any
    // thread, also from the destructor of something a task held: a loop
    // never destroys a task (run, cancelled or dropped) under its own lock.
    virtual void post(Task task) = 0;
    // Runs the task once after the delay (seconds). Any thread.
    virtual TimerId schedule(double delaySeconds, Task task) = 0;
    // Runs the task every interval (seconds) until cancelled. Any thread.
    virtual TimerId scheduleRepeating(double intervalSeconds, Task task) = 0;
    // Cancels a timer; a timer that already fired or was cancelled is ignored.
    // Cancelling from the main thread guarantees the task does not run again.
    virtual void cancel(TimerId id) = 0;
    virtual bool isMainThread() const = 0;
    // Main thread: runs the loop for about `seconds` from inside a handler
    // (a bounded nested run: posted work and timers due meanwhile run), then
    // returns. A loop that cannot nest just lets the time pass.
    virtual void runFor(double seconds);
};

// The installed main loop. Aborts when none is installed.
MainLoop& mainLoop();
bool hasMainLoop();
void setMainLoop(std::shared_ptr<MainLoop> loop);

// How engines deliver results and progress: posted to the main loop, or,
// when none is installed (command-line tools), called at once on the
// calling thread. Every engine goes through here, so all behave the same
// way with and without a loop.
void postToMainLoop(Task task);

// Posts task to the installed main loop and returns true; with no loop
// installed (the application is shutting down, or a test has ended) the task
// is dropped and false returned. For threads of our own whose events only
// mean something to a running loop, such as file-event watchers.
bool postToMainLoopIfInstalled(Task task);

// Owns a timer and cancels it when destroyed or reassigned.
class Timer {
public:
    Timer() = default;
    explicit Timer(TimerId id) : id_(id) {}
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    Timer(Timer&& other) noexcept : id_(other.id_) { other.id_ = 0; }
    Timer& operator=(Timer&& other) noexcept;
    ~Timer() { cancel(); }
    void cancel();
    bool isActive() const { return id_ != 0; }
    TimerId id() const { return id_; }
    // Forget the timer without cancelling (after it fired once).
    void release() { id_ = 0; }

private:
    TimerId id_ = 0;
};

// A deterministic main loop driven by a ManualClock. The thread that creates
// it is its main thread. Timers fire in due order (ties in scheduling order);
// tasks posted while running are run before time moves on.
class ManualMainLoop final : public MainLoop {
public:
    explicit ManualMainLoop(std::shared_ptr<ManualClock> clock);
    ~ManualMainLoop() override;
    void post(Task task) override;
    TimerId schedule(double delaySeconds, Task task) override;
    TimerId scheduleRepeating(double intervalSeconds, Task task) override;
    void cancel(TimerId id) override;
    bool isMainThread() const override;
    // Advances the manual clock by `seconds` (see advance()).
    void runFor(double seconds) override { advance(seconds); }

    // Runs posted tasks until none is left. Returns how many ran.
    size_t runPending();
    // Moves the clock forward, firing every timer that falls due on the way
    // at its due time, and running posted tasks after each one.
    void advance(double seconds);
    // Waits (in real time, without sleeping) for tasks posted from other
    // threads and runs them until the predicate holds. Returns false when the
    // real-time limit passed first.
    bool runUntil(const std::function<bool()>& predicate, double realTimeoutSeconds = 30.0);
    size_t pendingTimerCount() const;
    // Seconds until the next timer falls due, or a negative value when none.
    double secondsUntilNextTimer() const;
    ManualClock& manualClock() { return *clock_; }

private:
    struct TimerEntry {
        uint64_t due;
        uint64_t interval;  // 0 for one-shot
        Task task;
    };
    bool popPosted(Task& task);
    bool fireNextDue(uint64_t limit);

    std::shared_ptr<ManualClock> clock_;
    std::thread::id mainThread_;
    mutable std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<Task> tasks_;
    std::map<TimerId, TimerEntry> timers_;
    TimerId nextId_ = 1;
};

}  // namespace tavrin::platform
