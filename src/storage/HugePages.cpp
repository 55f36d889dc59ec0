#include "storage/HugePages.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

#include "platform/Queues.h"

namespace tavrin::storage {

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
    constexpr size_t kPart = size_t{8} << 20;
    if (data == nullptr || bytes < 2 * kPart) return;
    // madvise wants a page-aligned start: the page holding the buffer's
    // first byte is populated whole, which leaves its bytes as they are.
    const uintptr_t begin = reinterpret_cast<uintptr_t>(data) & ~(kPage - 1);
    const uintptr_t end = reinterpret_cast<uintptr_t>(data) + bytes;
    const size_t parts = (end - begin + kPart - 1) / kPart;
    platform::concurrentPerform(parts, [&](size_t part) {
        const uintptr_t from = begin + part * kPart;
        const uintptr_t to = std::min<uintptr_t>(end, from + kPart);
        // Refused on old kernels: the fill then faults the pages in itself.
        ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
    });
}

}  // namespace tavrin::storage
