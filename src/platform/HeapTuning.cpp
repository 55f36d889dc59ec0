#include "platform/HeapTuning.h"

#include <malloc.h>

namespace tavrin::platform {

void tuneHeapForInteractiveUse() {
    // Setting any of these turns off the allocator's own adjustment of the
    // other two: all three are set.
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeapMmapThresholdBytes));
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(kHeapTrimThresholdBytes));
    mallopt(M_TOP_PAD, static_cast<int>(kHeapTopPadBytes));
}

}  // namespace tavrin::platform
