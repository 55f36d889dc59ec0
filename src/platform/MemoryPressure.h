#pragma once
// Memory figures of the machine and a memory-pressure monitor: a PSI trigger
// on /proc/pressure/memory when the kernel allows one, else polling of
// MemAvailable. Tests raise events by hand with simulateMemoryPressure().

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace tavrin::platform {

struct MemoryInfo {
    uint64_t totalBytes = 0;      // MemTotal
    uint64_t availableBytes = 0;  // MemAvailable: what can be had without swapping
    uint64_t freeBytes = 0;       // MemFree
};

// Reads /proc/meminfo; absent when it cannot be read.
std::optional<MemoryInfo> readMemoryInfo();

enum class MemoryPressureLevel { normal, warning, critical };

class MemoryPressureMonitor {
public:
    // Called on a background thread (or the simulating thread).
    using Handler = std::function<void(MemoryPressureLevel)>;
    explicit MemoryPressureMonitor(Handler handler);
    ~MemoryPressureMonitor();  // no handler runs after it returns
    MemoryPressureMonitor(const MemoryPressureMonitor&) = delete;
    MemoryPressureMonitor& operator=(const MemoryPressureMonitor&) = delete;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Delivers `level` to every live monitor, synchronously on this thread.
void simulateMemoryPressure(MemoryPressureLevel level);

// Overrides what readMemoryInfo() returns (tests); nullopt restores /proc.
void setMemoryInfoOverride(std::optional<MemoryInfo> info);

}  // namespace tavrin::platform
