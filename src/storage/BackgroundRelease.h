#pragma once
// Large memory handed back to the system off the calling thread: freeing
// gigabytes of touched pages takes hundreds of milliseconds, which the main
// thread would otherwise spend in one turn whenever the last reference to a
// big buffer drops there.

#include <cstddef>
#include <filesystem>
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

// The thread on which large file mappings are unmapped and their files
// closed, one after another (unmapping gigabytes of mapped pages holds the
// process's address-space lock; one at a time keeps that from stalling the
// workers' own page faults more than once).
platform::SerialQueue& mappingReleaseQueue();

// Unmaps `length` bytes at `base` and closes `fd` (when not negative): on
// the mapping release queue when the mapping is at least
// kBackgroundReleaseBytes, otherwise here.
void releaseMapping(const void* base, size_t length, int fd);

// Unmaps and closes a scratch file this process is done with and removes
// it. A file of at least kBackgroundReleaseBytes loses its name at once and
// goes on the mapping release queue, which leaves its removal to another
// process (see ScratchDirectory::setAside): neither the caller nor the exit
// of this process waits for its blocks to be freed. A smaller one goes here.
void releaseScratchFile(const void* base, size_t length, int fd, const std::filesystem::path& file,
                        uint64_t fileBytes);

}  // namespace tavrin::storage
