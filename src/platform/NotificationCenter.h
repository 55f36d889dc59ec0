#pragma once
// Named notifications without a payload. Observers run on the main loop:
// a post from the main thread delivers at once, a post from another thread
// is handed to the main loop.
//
// The channel for changes that no one object owns: process-wide settings
// (tab width, auto-closed brackets), the tab groups, the jobs list, the
// editor theme and font. Observers read the new value themselves. An
// object's own events are ObserverList members of that object instead.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace tavrin::platform {

struct Notification {
    std::string name;
};

class NotificationCenter {
public:
    static NotificationCenter& defaultCenter();

    using Observer = std::function<void(const Notification&)>;
    uint64_t addObserver(const std::string& name, Observer observer);
    void removeObserver(uint64_t token);
    void post(const std::string& name);

private:
    void deliver(const Notification& notification);
    struct Entry {
        std::string name;
        Observer observer;
    };
    std::mutex mutex_;
    std::map<uint64_t, Entry> observers_;
    uint64_t next_ = 1;
};

}  // namespace tavrin::platform
