/*
 * Computes the undo cap in floating point; the ceiling is applied last, so it wins over a larger
 * floor.
 */
#include "storage/UndoCapPolicy.h"

namespace tavrin::storage {

int64_t UndoCapPolicy::capBytes(uint64_t reclaimable) const {
    double cap = static_cast<double>(reclaimable) * percentOfReclaimable;
    if (cap < static_cast<double>(floorBytes)) cap = static_cast<double>(floorBytes);
    if (cap >= static_cast<double>(ceilingBytes)) return ceilingBytes;
    return static_cast<int64_t>(cap);
}

}  // namespace tavrin::storage
