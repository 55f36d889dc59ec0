#include "platform/Clock.h"

#include <time.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace tavrin::platform {

uint64_t SystemClock::uptimeNanoseconds() const {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

double SystemClock::wallSeconds() const {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

ManualClock::ManualClock(uint64_t startUptimeNanos, double startWallSeconds)
    : uptime_(startUptimeNanos), wallStart_(startWallSeconds) {}

uint64_t ManualClock::uptimeNanoseconds() const {
    return uptime_.load();
}

double ManualClock::wallSeconds() const {
    return wallStart_.load() + static_cast<double>(wallOffsetNanos_.load()) / 1e9;
}

void ManualClock::advance(double seconds) {
    if (seconds <= 0) return;
    advanceNanoseconds(static_cast<uint64_t>(seconds * 1e9 + 0.5));
}

void ManualClock::advanceNanoseconds(uint64_t nanos) {
    uptime_ += nanos;
    wallOffsetNanos_ += nanos;
}

void ManualClock::setWallSeconds(double seconds) {
    wallStart_ = seconds;
    wallOffsetNanos_ = 0;
}

namespace {
// Background tasks read the clock while a test installs another one (a
// search still finishing when its test ends), so the current clock is an
// atomic pointer, and every clock once installed stays alive until the
// process ends: a reader may still hold the one it loaded. Clocks are
// installed a few times per test, never in the application.
struct Installed {
    std::mutex lock;
    std::vector<std::shared_ptr<Clock>> kept;
    std::atomic<const Clock*> current{nullptr};
    std::shared_ptr<Clock> system = std::make_shared<SystemClock>();
    Installed() { current.store(system.get()); }
};
Installed& installed() {
    static Installed* state = new Installed();  // never destroyed: read at exit
    return *state;
}
}  // namespace

const Clock& clock() {
    return *installed().current.load(std::memory_order_acquire);
}

void setClock(std::shared_ptr<Clock> clock) {
    auto& state = installed();
    std::lock_guard lock(state.lock);
    if (!clock) {
        state.current.store(state.system.get(), std::memory_order_release);
        return;
    }
    if (std::ranges::find(state.kept, clock) == state.kept.end()) state.kept.push_back(clock);
    state.current.store(clock.get(), std::memory_order_release);
}

}  // namespace tavrin::platform
