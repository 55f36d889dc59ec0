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
// The thread also gives up a quick-wakeup request it inherited (below).
void lowerCallingThreadPriority(int niceness = kBackgroundNiceness);

// Asks the scheduler to run the calling thread as soon as it wakes, at the
// same weight: its time slice becomes the shortest the kernel takes (0.1
// ms), and a woken thread with a shorter slice than the running one takes
// the processor from it at once, where at the default slice (several
// milliseconds) it waited for a busy processor's turn. For the threads a
// frame waits on (the main thread, the toolkit's reader of the X server's
// events): while every processor ran a scan, a Page Down waited up to 55 ms
// for them. Threads made by the calling thread inherit the request; the
// pools' and queues' workers give it up. Kernels without per-thread slices
// ignore it.
void requestQuickWakeups();

// Gives up an inherited quick-wakeup request: the calling thread runs with
// the scheduler's default slice again.
void useDefaultTimeSlice();

}  // namespace tavrin::platform
