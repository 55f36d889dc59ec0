#pragma once
// The scheduling weight of background threads.

namespace tavrin::platform {

// Niceness of background threads relative to the process's own.
inline constexpr int kBackgroundNiceness = 10;

// Makes the calling thread (only it) yield to the main thread: its nice
// value goes up by kBackgroundNiceness (at most 19). On a busy machine a
// worker of equal weight keeps a woken main thread waiting for a processor
// for whole time slices, and frames miss their budget.
void lowerCallingThreadPriority();

}  // namespace tavrin::platform
