#pragma once
// Monotonic and wall clocks behind one injectable interface, so that tests
// drive time by hand instead of sleeping.

#include <atomic>
#include <cstdint>
#include <memory>

namespace tavrin::platform {

class Clock {
public:
    virtual ~Clock() = default;
    // System uptime in nanoseconds (CLOCK_MONOTONIC); never goes backwards.
    virtual uint64_t uptimeNanoseconds() const = 0;
    // Wall-clock time in seconds since 1970-01-01 00:00:00 UTC.
    virtual double wallSeconds() const = 0;
};

class SystemClock final : public Clock {
public:
    uint64_t uptimeNanoseconds() const override;
    double wallSeconds() const override;
};

// A clock that moves only when told to. Safe to read from any thread.
class ManualClock final : public Clock {
public:
    explicit ManualClock(uint64_t startUptimeNanos = 1'000'000'000ULL,
                         double startWallSeconds = 1'800'000'000.0);
    uint64_t uptimeNanoseconds() const override;
    double wallSeconds() const override;
    void advance(double seconds);
    void advanceNanoseconds(uint64_t nanos);
    void setWallSeconds(double seconds);

private:
    std::atomic<uint64_t> uptime_;
    std::atomic<uint64_t> wallOffsetNanos_{0};
    std::atomic<double> wallStart_;
};

// The process-wide clock. Defaults to the system clock.
const Clock& clock();
// Installs a clock (nullptr restores the system clock). Threads reading the
// clock meanwhile see the old one or the new one; both stay valid.
void setClock(std::shared_ptr<Clock> clock);

// Convenience: the process-wide clock's uptime and wall time.
inline uint64_t uptimeNanoseconds() {
    return clock().uptimeNanoseconds();
}
inline double wallSeconds() {
    return clock().wallSeconds();
}

// Seconds between 1970-01-01 and 2001-01-01 (the reference date used by
// stored JSON records).
inline constexpr double kReferenceDateOffset = 978'307'200.0;

}  // namespace tavrin::platform
