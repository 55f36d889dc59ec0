#pragma once
// How the process's heap grows and gives memory back.

#include <cstddef>

namespace tavrin::platform {

// The largest block the heap hands out from its own memory (larger ones are
// mapped on their own), how much free memory may sit at a heap's top before
// it goes back to the system, and the room a heap keeps when it grows or
// gives memory back.
inline constexpr size_t kHeapMmapThresholdBytes = size_t{32} << 20;
inline constexpr size_t kHeapTrimThresholdBytes = size_t{64} << 20;
inline constexpr size_t kHeapTopPadBytes = size_t{8} << 20;

// Makes the heap grow and shrink in large steps, from the start: every
// growth or return of memory (brk, mprotect, munmap) takes the process's
// memory map alone, and while background workers grow their heaps step by
// step the main thread's own growth, in the middle of a frame, waited
// milliseconds for it. The values are those the allocator reaches by itself
// once it has seen large blocks freed; with them set at once the heaps
// reach their working size in a few steps and keep it (memory pressure
// gives what they keep free back to the system). Call it first in main,
// before any other thread starts.
void tuneHeapForInteractiveUse();

}  // namespace tavrin::platform
