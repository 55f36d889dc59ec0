#pragma once
// Pieces of the CSV jobs' results that clean up after themselves. The job
// runner drops a result it does not deliver (the job was cancelled, the text
// changed under it, the window closed) by destroying it, on whichever thread
// lets go of it last: what such a result still holds (a file written for a
// new document, a flag the mode keeps while the job runs) is undone here.

#include <functional>
#include <utility>

#include "platform/MainLoop.h"

namespace tavrin::window {

// An action run when the value holding it is destroyed undelivered; any
// thread. release() (on delivery) forgets it. Moving hands the action on.
class OnResultDropped {
public:
    OnResultDropped() = default;
    explicit OnResultDropped(std::function<void()> action) : action_(std::move(action)) {}
    OnResultDropped(OnResultDropped&& other) noexcept
        : action_(std::exchange(other.action_, nullptr)) {}
    OnResultDropped& operator=(OnResultDropped&& other) noexcept {
        if (this != &other) {
            run();
            action_ = std::exchange(other.action_, nullptr);
        }
        return *this;
    }
    OnResultDropped(const OnResultDropped&) = delete;
    OnResultDropped& operator=(const OnResultDropped&) = delete;
    ~OnResultDropped() { run(); }

    void release() { action_ = nullptr; }

private:
    void run() {
        if (auto action = std::exchange(action_, nullptr)) action();
    }
    std::function<void()> action_;
};

// Runs `task` on the main thread later, from a dropped result's action (any
// thread: the main loop never destroys what it runs or drops under its lock).
inline void postFromDroppedResult(std::function<void()> task) {
    platform::postToMainLoop(std::move(task));
}

}  // namespace tavrin::window
