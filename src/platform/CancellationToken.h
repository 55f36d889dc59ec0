#pragma once
// The one cancellation token of long background work: search, filter,
// transcoding, CSV builds and scans, and whatever runs next to them. Its owner
// (or an engine whose run timed out) sets it once; workers poll it at fixed
// points. It is never cleared: a new run takes a fresh token.

#include <atomic>

namespace tavrin::platform {

class CancellationToken {
public:
    // Any thread.
    void cancel() { cancelled_.store(true, std::memory_order_release); }
    bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> cancelled_{false};
};

}  // namespace tavrin::platform
