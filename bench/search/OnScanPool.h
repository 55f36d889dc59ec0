#pragma once
// The window runs its whole-file scans (filter, find, the line commands'
// counts) on the scan pool, whose workers keep the process's weight; the
// benches run theirs there too, since the calling thread's pool decides
// where a scan's parallel parts run and at what weight.

#include <future>

#include "platform/Queues.h"

namespace tavrin::bench {

// Runs `scan` on a worker of the scan pool and returns its result.
template <class Scan>
auto onScanPool(Scan scan) {
    std::promise<decltype(scan())> done;
    auto result = done.get_future();
    platform::scanQueue().async([&] { done.set_value(scan()); });
    return result.get();
}

}  // namespace tavrin::bench
