#include "platform/Clock.h"

#include <time.h>

#include <mutex>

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
std::shared_ptr<Clock>& installed() {
    static std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
    return clock;
}
}  // namespace

const Clock& clock() {
    return *installed();
}

void setClock(std::shared_ptr<Clock> clock) {
    installed() = clock ? std::move(clock) : std::make_shared<SystemClock>();
}

}  // namespace tavrin::platform
