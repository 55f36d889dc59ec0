#include "platform/MainLoop.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace tavrin::platform {

namespace {
std::mutex installMutex;
std::shared_ptr<MainLoop>& installedLoop() {
    static std::shared_ptr<MainLoop> loop;
    return loop;
}
}  // namespace

void MainLoop::runFor(double seconds) {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

MainLoop& mainLoop() {
    MainLoop* loop;
    {
        std::lock_guard lock(installMutex);
        loop = installedLoop().get();
    }
    if (!loop) {
        std::fputs("Tavrin: no main loop installed\n", stderr);
        std::abort();
    }
    return *loop;
}

bool hasMainLoop() {
    std::lock_guard lock(installMutex);
    return installedLoop() != nullptr;
}

void setMainLoop(std::shared_ptr<MainLoop> loop) {
    // The loop replaced may end here, and the tasks it drops may post from
    // their destructors: it goes after the lock is let go.
    {
        std::lock_guard lock(installMutex);
        installedLoop().swap(loop);
    }
    loop.reset();
}

void postToMainLoop(Task task) {
    std::shared_ptr<MainLoop> loop;
    {
        std::lock_guard lock(installMutex);
        loop = installedLoop();
    }
    if (loop) {
        loop->post(std::move(task));
    } else {
        task();
    }
}

bool postToMainLoopIfInstalled(Task task) {
    std::shared_ptr<MainLoop> loop;
    {
        std::lock_guard lock(installMutex);
        loop = installedLoop();
    }
    if (!loop) return false;
    loop->post(std::move(task));
    return true;
}

Timer& Timer::operator=(Timer&& other) noexcept {
    if (this != &other) {
        cancel();
        id_ = other.id_;
        other.id_ = 0;
    }
    return *this;
}

void Timer::cancel() {
    if (id_ != 0 && hasMainLoop()) mainLoop().cancel(id_);
    id_ = 0;
}

namespace {
uint64_t toNanos(double seconds) {
    return seconds <= 0 ? 0 : static_cast<uint64_t>(seconds * 1e9 + 0.5);
}
}  // namespace

ManualMainLoop::ManualMainLoop(std::shared_ptr<ManualClock> clock)
    : clock_(std::move(clock)), mainThread_(std::this_thread::get_id()) {}

ManualMainLoop::~ManualMainLoop() {
    // Tasks and timers that never ran are destroyed outside the lock (their
    // destructors may post), until none posted more.
    for (;;) {
        std::deque<Task> tasks;
        std::map<TimerId, TimerEntry> timers;
        {
            std::lock_guard lock(mutex_);
            if (tasks_.empty() && timers_.empty()) return;
            tasks.swap(tasks_);
            timers.swap(timers_);
        }
    }
}

void ManualMainLoop::post(Task task) {
    // Notify under the lock: once post returns nothing touches the loop, so a
    // test may destroy it as soon as the posted task has run.
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    posted_.notify_all();
}

TimerId ManualMainLoop::schedule(double delaySeconds, Task task) {
    std::lock_guard lock(mutex_);
    TimerId id = nextId_++;
    timers_[id] =
        TimerEntry{clock_->uptimeNanoseconds() + toNanos(delaySeconds), 0, std::move(task)};
    return id;
}

TimerId ManualMainLoop::scheduleRepeating(double intervalSeconds, Task task) {
    std::lock_guard lock(mutex_);
    TimerId id = nextId_++;
    uint64_t interval = std::max<uint64_t>(1, toNanos(intervalSeconds));
    timers_[id] = TimerEntry{clock_->uptimeNanoseconds() + interval, interval, std::move(task)};
    return id;
}

void ManualMainLoop::cancel(TimerId id) {
    // The task is destroyed after the lock is let go: what it holds may post.
    std::optional<TimerEntry> cancelled;
    {
        std::lock_guard lock(mutex_);
        auto it = timers_.find(id);
        if (it == timers_.end()) return;
        cancelled = std::move(it->second);
        timers_.erase(it);
    }
}

bool ManualMainLoop::isMainThread() const {
    return std::this_thread::get_id() == mainThread_;
}

bool ManualMainLoop::popPosted(Task& task) {
    std::lock_guard lock(mutex_);
    if (tasks_.empty()) return false;
    task = std::move(tasks_.front());
    tasks_.pop_front();
    return true;
}

size_t ManualMainLoop::runPending() {
    size_t count = 0;
    for (;;) {
        // Each task is destroyed at the end of its turn, outside the lock:
        // what it captured may post from its destructor.
        Task task;
        if (!popPosted(task)) return count;
        task();
        ++count;
    }
}

// Fires the earliest timer due at or before `limit` (ties: lowest id, that
// is scheduling order), moving the clock to its due time.
bool ManualMainLoop::fireNextDue(uint64_t limit) {
    Task task;
    {
        std::lock_guard lock(mutex_);
        auto best = timers_.end();
        for (auto it = timers_.begin(); it != timers_.end(); ++it) {
            if (it->second.due > limit) continue;
            if (best == timers_.end() || it->second.due < best->second.due) best = it;
        }
        if (best == timers_.end()) return false;
        uint64_t now = clock_->uptimeNanoseconds();
        if (best->second.due > now) clock_->advanceNanoseconds(best->second.due - now);
        if (best->second.interval == 0) {
            task = std::move(best->second.task);
            timers_.erase(best);
        } else {
            task = best->second.task;
            best->second.due += best->second.interval;
        }
    }
    task();
    return true;
}

void ManualMainLoop::advance(double seconds) {
    runPending();
    uint64_t limit = clock_->uptimeNanoseconds() + toNanos(seconds);
    while (fireNextDue(limit)) runPending();
    uint64_t now = clock_->uptimeNanoseconds();
    if (limit > now) clock_->advanceNanoseconds(limit - now);
    runPending();
}

bool ManualMainLoop::runUntil(const std::function<bool()>& predicate, double realTimeoutSeconds) {
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(realTimeoutSeconds));
    for (;;) {
        runPending();
        if (predicate()) return true;
        std::unique_lock lock(mutex_);
        if (!posted_.wait_until(lock, deadline, [this] { return !tasks_.empty(); })) {
            lock.unlock();
            runPending();
            return predicate();
        }
    }
}

size_t ManualMainLoop::pendingTimerCount() const {
    std::lock_guard lock(mutex_);
    return timers_.size();
}

double ManualMainLoop::secondsUntilNextTimer() const {
    std::lock_guard lock(mutex_);
    if (timers_.empty()) return -1;
    uint64_t best = UINT64_MAX;
    for (auto& [id, t] : timers_) best = std::min(best, t.due);
    uint64_t now = clock_->uptimeNanoseconds();
    return best <= now ? 0.0 : static_cast<double>(best - now) / 1e9;
}

}  // namespace tavrin::platform
