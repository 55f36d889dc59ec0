#pragma once
// Large memory handed back to the system off the calling thread: freeing
// gigabytes of touched pages takes hundreds of milliseconds, which the main
// thread would otherwise spend in one turn whenever the last reference to a
// big buffer drops there.

#include <cstddef>
#include <memory>
#include <utility>

#include "platform/Queues.h"

namespace tavrin::storage {

// Below this size a value is freed where it is dropped.
inline constexpr size_t kBackgroundReleaseBytes = 32 * 1024 * 1024;

// Takes `value` and destroys it on a background thread when `bytes` is at
// least kBackgroundReleaseBytes; otherwise it is destroyed here.
template <typename T>
void releaseInBackground(T&& value, size_t bytes) {
    if (bytes < kBackgroundReleaseBytes) return;
    // The task holds the only reference: were one kept here too, a task that
    // ran before this returned would leave the freeing to this thread.
    auto held = std::make_shared<std::remove_cvref_t<T>>(std::move(value));
    platform::globalQueue().async([held = std::move(held)]() mutable { held.reset(); });
}

}  // namespace tavrin::storage
