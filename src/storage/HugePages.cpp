#include "storage/HugePages.h"

#include <sys/mman.h>

#include <algorithm>
#include <vector>

#include "platform/Queues.h"
#include "platform/ThreadPriority.h"

namespace tavrin::storage {

namespace {

constexpr size_t kPartBytes = size_t{8} << 20;

// How much lower than the rest of the process the bulk threads run: enough
// for a waking main thread to take their processor at once, not so much
// that other programs' work starves them.
constexpr int kBulkNiceness = 5;

// The helpers of bulk work run on a pool of their own, so that they can run
// at a lower priority than the main thread for good (a thread may lower its
// own priority, but not raise it back). When the main thread wakes for a
// frame it then takes a processor from one of them at once instead of
// waiting for its turn to end. The calling thread keeps its priority: work
// on one thread alone leaves processors free anyway.
void lowerThisThreadOnce() {
    thread_local bool lowered = false;
    if (lowered) return;
    lowered = true;
    platform::lowerCallingThreadPriority(kBulkNiceness);
}

platform::ThreadPool& helperPool() {
    // Never destroyed: a helper may still be running while statics go away.
    static auto* pool = new platform::ThreadPool(std::max<size_t>(1, bulkThreadCount() - 1));
    return *pool;
}

}  // namespace

void adviseHugePages(void* data, size_t bytes) {
    constexpr uintptr_t kHuge = 2 * 1024 * 1024;
    if (data == nullptr || bytes < 2 * kHuge) return;
    const auto begin = reinterpret_cast<uintptr_t>(data);
    const uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t last = (begin + bytes) & ~(kHuge - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

void populatePages(void* data, size_t bytes) {
    constexpr uintptr_t kPage = 4096;
    if (data == nullptr || bytes < 2 * kPartBytes) return;
    // madvise wants a page-aligned start: the page holding the buffer's
    // first byte is populated whole, which leaves its bytes as they are.
    const uintptr_t begin = reinterpret_cast<uintptr_t>(data) & ~(kPage - 1);
    const uintptr_t end = reinterpret_cast<uintptr_t>(data) + bytes;
    const size_t parts = (end - begin + kPartBytes - 1) / kPartBytes;
    forEachPartInParallel(parts, [&](size_t part) {
        const uintptr_t from = begin + part * kPartBytes;
        const uintptr_t to = std::min<uintptr_t>(end, from + kPartBytes);
        // Refused on old kernels: the fill then faults the pages in itself.
        ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
    });
}

size_t bulkThreadCount() {
    static const size_t count = std::max(1u, platform::activeProcessorCount()) - 1;
    return std::max<size_t>(1, count);
}

void forEachPartInParallel(size_t parts, const std::function<void(size_t)>& part) {
    const size_t lanes = std::min(parts, bulkThreadCount());
    // The calling thread takes part at its own priority: the parts get done
    // even while every helper is busy with another caller's.
    platform::concurrentPerform(
        parts,
        [&](size_t index) {
            if (helperPool().isWorkerThread()) lowerThisThreadOnce();
            part(index);
        },
        helperPool(), lanes > 0 ? lanes - 1 : 0);
}

size_t fillInParts(uint8_t* data, size_t size,
                   const std::function<size_t(uint8_t* data, size_t from, size_t to)>& fill) {
    if (size == 0) return 0;
    adviseHugePages(data, size);
    const size_t parts = (size + kPartBytes - 1) / kPartBytes;
    std::vector<size_t> got(parts, 0);
    forEachPartInParallel(parts, [&](size_t part) {
        const size_t from = part * kPartBytes;
        got[part] = fill(data, from, std::min(size, from + kPartBytes));
    });
    for (size_t part = 0; part < parts; ++part) {
        const size_t from = part * kPartBytes;
        if (got[part] < std::min(size, from + kPartBytes) - from) return from + got[part];
    }
    return size;
}

}  // namespace tavrin::storage
