#pragma once
// A clock that moves a fixed step at every reading, so that a time limit
// runs out in the middle of a run after a known number of readings, without
// sleeping. Safe to read from any thread.

#include <atomic>
#include <cstdint>
#include <functional>

#include "platform/Clock.h"

namespace tavrin::test {

class SteppingClock final : public platform::Clock {
public:
    // The n-th reading (from 1) is startNanos + n × stepSeconds.
    explicit SteppingClock(double stepSeconds, uint64_t startNanos = 0)
        : step_(static_cast<uint64_t>(stepSeconds * 1e9)), start_(startNanos) {}

    uint64_t uptimeNanoseconds() const override {
        const uint64_t n = ++readings_;
        if (hook_ && n == hookAt_) hook_();
        return start_ + n * step_;
    }
    double wallSeconds() const override { return 0; }

    // Runs `hook` on the n-th reading (set it before the clock is shared).
    void onReading(uint64_t n, std::function<void()> hook) {
        hookAt_ = n;
        hook_ = std::move(hook);
    }
    uint64_t readings() const { return readings_; }

private:
    uint64_t step_;
    uint64_t start_;
    mutable std::atomic<uint64_t> readings_{0};
    uint64_t hookAt_ = 0;
    std::function<void()> hook_;
};

}  // namespace tavrin::test
