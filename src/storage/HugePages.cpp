#include "storage/HugePages.h"

#include <sys/mman.h>

#include <cstdint>

namespace tavrin::storage {

void adviseHugePages(void* data, size_t bytes) {
    constexpr uintptr_t kHuge = 2 * 1024 * 1024;
    if (data == nullptr || bytes < 2 * kHuge) return;
    const auto begin = reinterpret_cast<uintptr_t>(data);
    const uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t last = (begin + bytes) & ~(kHuge - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace tavrin::storage
