#pragma once
// HeldQtPool: keeps every thread of Qt's global thread pool busy, for tests
// that check a drawing never waits on that pool.

#include <QThreadPool>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/HandOver.h"

namespace tavrin::test {

// Holds every thread of Qt's global thread pool in a task of its own until
// released, as bulk work holding every processor keeps them from running: a
// drawing that hands work to the pool then waits until the guard gives up
// and releases it, which `guardReleased` tells.
class HeldQtPool {
public:
    HeldQtPool() {
        const int threads = pool_->maxThreadCount();
        // Qt's pool hands a task to its thread under locks of its own that a
        // thread checker cannot see: the members made above are handed over.
        platform::handOverRelease(this);
        for (int i = 0; i < threads; ++i) {
            pool_->start([this] {
                platform::handOverAcquire(this);
                std::unique_lock lock(mutex_);
                ++holding_;
                changed_.notify_all();
                changed_.wait(lock, [this] { return released_; });
            });
        }
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return holding_ == threads; });
        guard_ = std::thread([this] {
            std::unique_lock lock(mutex_);
            // Only a drawing that waits on the pool lets this pass.
            if (!changed_.wait_for(lock, std::chrono::seconds(20), [this] { return released_; })) {
                guardReleased_ = true;
                released_ = true;
                changed_.notify_all();
            }
        });
    }
    ~HeldQtPool() { release(); }

    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
        if (guard_.joinable()) guard_.join();
        pool_->waitForDone();
    }
    bool guardReleased() {
        std::lock_guard lock(mutex_);
        return guardReleased_;
    }

private:
    QThreadPool* pool_ = QThreadPool::globalInstance();
    std::mutex mutex_;
    std::condition_variable changed_;
    int holding_ = 0;
    bool released_ = false;
    bool guardReleased_ = false;
    std::thread guard_;
};

}  // namespace tavrin::test
