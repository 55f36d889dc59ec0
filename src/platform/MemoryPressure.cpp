#include "platform/MemoryPressure.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace tavrin::platform {

namespace {
std::mutex overrideMutex;
std::optional<MemoryInfo> infoOverride;
}  // namespace

void setMemoryInfoOverride(std::optional<MemoryInfo> info) {
    std::lock_guard lock(overrideMutex);
    infoOverride = info;
}

namespace {

std::optional<MemoryInfo> readProcMemoryInfo() {
    FILE* f = std::fopen("/proc/meminfo", "re");
    if (!f) return std::nullopt;
    MemoryInfo info;
    bool sawAvailable = false;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        unsigned long long kb = 0;
        if (std::sscanf(line, "MemTotal: %llu kB", &kb) == 1)
            info.totalBytes = kb * 1024;
        else if (std::sscanf(line, "MemFree: %llu kB", &kb) == 1)
            info.freeBytes = kb * 1024;
        else if (std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1) {
            info.availableBytes = kb * 1024;
            sawAvailable = true;
        }
    }
    std::fclose(f);
    if (!sawAvailable) info.availableBytes = info.freeBytes;
    if (info.totalBytes == 0) return std::nullopt;
    return info;
}

// The undo cap and the status bar ask on every edit, several times per typed
// key; MemAvailable does not change meaningfully at that rate, so a reading
// serves for a quarter of a second.
constexpr auto kReadingLifetime = std::chrono::milliseconds(250);
std::mutex readingMutex;
std::optional<MemoryInfo> lastReading;
std::chrono::steady_clock::time_point lastReadingTime;

}  // namespace

std::optional<MemoryInfo> readMemoryInfo() {
    {
        std::lock_guard lock(overrideMutex);
        if (infoOverride) return infoOverride;
    }
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(readingMutex);
        if (lastReading && now - lastReadingTime < kReadingLifetime) return lastReading;
    }
    auto info = readProcMemoryInfo();
    std::lock_guard lock(readingMutex);
    lastReading = info;
    lastReadingTime = now;
    return info;
}

struct MemoryPressureMonitor::State {
    std::mutex mutex;  // held while the handler runs, so teardown can wait
    Handler handler;
    bool alive = true;

    void deliver(MemoryPressureLevel level) {
        std::lock_guard lock(mutex);
        if (alive && handler) handler(level);
    }
};

namespace {
std::mutex registryMutex;
std::set<std::shared_ptr<MemoryPressureMonitor::State>>& registry() {
    static auto* monitors = new std::set<std::shared_ptr<MemoryPressureMonitor::State>>();
    return *monitors;
}

void deliverToAll(MemoryPressureLevel level) {
    std::vector<std::shared_ptr<MemoryPressureMonitor::State>> monitors;
    {
        std::lock_guard lock(registryMutex);
        monitors.assign(registry().begin(), registry().end());
    }
    for (auto& state : monitors) state->deliver(level);
    // The heaps keep freed memory for reuse (tuneHeapForInteractiveUse):
    // what the monitors just let go of goes back to the system.
    if (level != MemoryPressureLevel::normal) malloc_trim(0);
}

// The level from MemAvailable: warning below 10 % of memory, critical below 5 %.
MemoryPressureLevel levelFromInfo() {
    auto info = readMemoryInfo();
    if (!info || info->totalBytes == 0) return MemoryPressureLevel::normal;
    double fraction =
        static_cast<double>(info->availableBytes) / static_cast<double>(info->totalBytes);
    if (fraction < 0.05) return MemoryPressureLevel::critical;
    if (fraction < 0.10) return MemoryPressureLevel::warning;
    return MemoryPressureLevel::normal;
}

// Watches the machine for every live monitor: one thread for the process,
// running while at least one monitor exists.
void watch(int wakeFd) {
    // A PSI trigger: wake when tasks stalled on memory for 150 ms within 1 s.
    int psi = ::open("/proc/pressure/memory", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (psi >= 0) {
        const char trigger[] = "some 150000 1000000";
        if (::write(psi, trigger, std::strlen(trigger) + 1) < 0) {
            ::close(psi);
            psi = -1;
        }
    }
    MemoryPressureLevel last = MemoryPressureLevel::normal;
    for (;;) {
        pollfd fds[2] = {{wakeFd, POLLIN, 0}, {psi, POLLPRI, 0}};
        int n = ::poll(fds, psi >= 0 ? 2 : 1, psi >= 0 ? -1 : 5000);
        if (n < 0 && errno != EINTR) break;
        if (fds[0].revents) break;
        MemoryPressureLevel level;
        if (psi >= 0 && (fds[1].revents & POLLPRI)) {
            level = levelFromInfo();
            if (level == MemoryPressureLevel::normal) level = MemoryPressureLevel::warning;
        } else if (psi >= 0 && fds[1].revents) {
            break;  // trigger gone
        } else {
            level = levelFromInfo();
        }
        if (level != last || level != MemoryPressureLevel::normal) {
            if (level != MemoryPressureLevel::normal) deliverToAll(level);
            last = level;
        }
    }
    if (psi >= 0) ::close(psi);
}

// Starting and stopping the shared watcher; never held while a handler runs.
std::mutex watcherMutex;
int watcherWakeFd = -1;
std::thread* watcherThread = nullptr;

void startWatcherLocked() {
    if (watcherThread) return;
    watcherWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (watcherWakeFd < 0) return;
    const int wakeFd = watcherWakeFd;
    watcherThread = new std::thread([wakeFd] { watch(wakeFd); });
}

void stopWatcherLocked() {
    if (!watcherThread) return;
    uint64_t one = 1;
    ssize_t ignored = ::write(watcherWakeFd, &one, sizeof one);
    (void)ignored;
    watcherThread->join();
    delete watcherThread;
    watcherThread = nullptr;
    ::close(watcherWakeFd);
    watcherWakeFd = -1;
}
}  // namespace

MemoryPressureMonitor::MemoryPressureMonitor(Handler handler) : state_(std::make_shared<State>()) {
    state_->handler = std::move(handler);
    std::lock_guard watcherLock(watcherMutex);
    {
        std::lock_guard lock(registryMutex);
        registry().insert(state_);
    }
    startWatcherLocked();
}

MemoryPressureMonitor::~MemoryPressureMonitor() {
    {
        std::lock_guard watcherLock(watcherMutex);
        bool last;
        {
            std::lock_guard lock(registryMutex);
            registry().erase(state_);
            last = registry().empty();
        }
        if (last) stopWatcherLocked();
    }
    // Waits for a delivery already under way on another thread.
    std::lock_guard lock(state_->mutex);
    state_->alive = false;
}

void simulateMemoryPressure(MemoryPressureLevel level) {
    deliverToAll(level);
}

}  // namespace tavrin::platform
