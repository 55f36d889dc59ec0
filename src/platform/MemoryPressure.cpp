#include "platform/MemoryPressure.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

namespace tavrin::platform {

namespace {
std::mutex overrideMutex;
std::optional<MemoryInfo> infoOverride;
}  // namespace

void setMemoryInfoOverride(std::optional<MemoryInfo> info) {
    std::lock_guard lock(overrideMutex);
    infoOverride = info;
}

std::optional<MemoryInfo> readMemoryInfo() {
    {
        std::lock_guard lock(overrideMutex);
        if (infoOverride) return infoOverride;
    }
    FILE* f = std::fopen("/proc/meminfo", "re");
    if (!f) return std::nullopt;
    MemoryInfo info;
    bool sawAvailable = false;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        unsigned long long kb = 0;
        if (std::sscanf(line, "MemTotal: %llu kB", &kb) == 1) info.totalBytes = kb * 1024;
        else if (std::sscanf(line, "MemFree: %llu kB", &kb) == 1) info.freeBytes = kb * 1024;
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

struct MemoryPressureMonitor::State {
    std::mutex mutex;  // held while the handler runs, so teardown can wait
    Handler handler;
    bool alive = true;
    int wakeFd = -1;
    std::thread thread;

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

// The level from MemAvailable: warning below 10 % of memory, critical below 5 %.
MemoryPressureLevel levelFromInfo() {
    auto info = readMemoryInfo();
    if (!info || info->totalBytes == 0) return MemoryPressureLevel::normal;
    double fraction = static_cast<double>(info->availableBytes) / static_cast<double>(info->totalBytes);
    if (fraction < 0.05) return MemoryPressureLevel::critical;
    if (fraction < 0.10) return MemoryPressureLevel::warning;
    return MemoryPressureLevel::normal;
}

void watch(const std::shared_ptr<MemoryPressureMonitor::State>& state) {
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
        pollfd fds[2] = {{state->wakeFd, POLLIN, 0}, {psi, POLLPRI, 0}};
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
            if (level != MemoryPressureLevel::normal) state->deliver(level);
            last = level;
        }
    }
    if (psi >= 0) ::close(psi);
}
}  // namespace

MemoryPressureMonitor::MemoryPressureMonitor(Handler handler) : state_(std::make_shared<State>()) {
    state_->handler = std::move(handler);
    state_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    {
        std::lock_guard lock(registryMutex);
        registry().insert(state_);
    }
    if (state_->wakeFd >= 0) {
        auto state = state_;
        state_->thread = std::thread([state] { watch(state); });
    }
}

MemoryPressureMonitor::~MemoryPressureMonitor() {
    {
        std::lock_guard lock(registryMutex);
        registry().erase(state_);
    }
    if (state_->wakeFd >= 0) {
        uint64_t one = 1;
        ssize_t ignored = ::write(state_->wakeFd, &one, sizeof one);
        (void)ignored;
    }
    if (state_->thread.joinable()) state_->thread.join();
    {
        std::lock_guard lock(state_->mutex);
        state_->alive = false;
    }
    if (state_->wakeFd >= 0) ::close(state_->wakeFd);
}

void simulateMemoryPressure(MemoryPressureLevel level) {
    std::vector<std::shared_ptr<MemoryPressureMonitor::State>> monitors;
    {
        std::lock_guard lock(registryMutex);
        monitors.assign(registry().begin(), registry().end());
    }
    for (auto& state : monitors) state->deliver(level);
}

}  // namespace tavrin::platform
