#pragma once
// The scheduling weight of background threads.

namespace tavrin::platform {

// Niceness of background threads relative to the process's own.
inline constexpr int kBackgroundNiceness = 10;

// Makes the calling thread (only it) yield to the main thread: its nice
// value goes up by `niceness` (at most 19). On a busy machine a worker of
// equal weight keeps a woken main thread waiting for a processor for whole
// time slices, and frames miss their budget. The thread also joins the
// batch scheduling class, whose threads never preempt a running one when
// they wake: the main thread hands work to a worker in the middle of a
// frame, and the scheduler often wakes that worker on the main thread's own
// processor, where an ordinary thread would take the processor for
// milliseconds while the frame waits.
void lowerCallingThreadPriority(int niceness = kBackgroundNiceness);

}  // namespace tavrin::platform
