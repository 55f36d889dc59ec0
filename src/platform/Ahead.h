#pragma once
// Work started ahead of the moment it matters, outside the job runner
// (Jobs.h) because nothing is listed, cancelled or applied from it:
//
// - read-ahead hints (madvise, posix_fadvise with WILLNEED): given on a
//   worker of the global queue, since a hint can wait for the process's
//   memory-map lock or for the disk, and nothing depends on whether the
//   kernel takes it;
// - answers a later step of the same task waits for (a sniff of a file's
//   first bytes while its window is built, a desktop query while the
//   application starts): computed on a thread of their own so that they
//   never queue behind the pools' background work, and read with get().

#include <future>
#include <system_error>
#include <type_traits>
#include <utility>

#include "platform/Queues.h"

namespace tavrin::platform {

// Gives the hint to a worker of the global queue.
void readAhead(Task hint);

// The same for hints given on every frame (the pages a paint is about to
// read): while the previous such hint is still on its way the new one is
// dropped, so that hints stuck behind the memory-map lock do not pile up.
// Returns whether the hint was given.
bool readAheadUnlessPending(Task hint);

// Starts `compute` on a thread of its own and returns its answer's future.
// Without a thread to be had, `compute` runs where the answer is read.
template <class Compute>
std::future<std::invoke_result_t<Compute&>> answerAhead(Compute compute) {
    try {
        return std::async(std::launch::async, compute);
    } catch (const std::system_error&) {
        return std::async(std::launch::deferred, std::move(compute));
    }
}

}  // namespace tavrin::platform
