/*
 * Keeps observers in a map keyed by token, guarded by one mutex. A post picks the thread, then
 * delivery copies the matching observers and calls them with the mutex released, so an observer
 * may add, remove or post itself.
 */
#include "platform/NotificationCenter.h"

#include <vector>

#include "platform/MainLoop.h"

namespace tavrin::platform {

NotificationCenter& NotificationCenter::defaultCenter() {
    // Allocated once and not destroyed, so it stays usable while other static objects are torn
    // down at exit.
    static NotificationCenter* center = new NotificationCenter();
    return *center;
}

uint64_t NotificationCenter::addObserver(const std::string& name, Observer observer) {
    std::lock_guard lock(mutex_);
    uint64_t token = next_++;
    observers_[token] = Entry{name, std::move(observer)};
    return token;
}

void NotificationCenter::removeObserver(uint64_t token) {
    std::lock_guard lock(mutex_);
    observers_.erase(token);
}

void NotificationCenter::post(const std::string& name) {
    Notification notification{name};
    if (!hasMainLoop() || mainLoop().isMainThread()) {
        deliver(notification);
    } else {
        mainLoop().post([this, notification] { deliver(notification); });
    }
}

void NotificationCenter::deliver(const Notification& notification) {
    // Map order is token order, so observers run in the order they were added; one added during
    // delivery waits for the next post.
    std::vector<std::pair<uint64_t, Observer>> targets;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [token, entry] : observers_) {
            if (entry.name == notification.name) targets.emplace_back(token, entry.observer);
        }
    }
    for (auto& [token, observer] : targets) {
        {
            // An observer removed by an earlier one in this delivery is skipped.
            std::lock_guard lock(mutex_);
            if (!observers_.contains(token)) continue;
        }
        observer(notification);
    }
}

}  // namespace tavrin::platform
