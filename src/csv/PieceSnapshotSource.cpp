/*
 * Turns a start and count into a half-open range and copies it from the snapshot.
 */
#include "csv/PieceSnapshotSource.h"

namespace tavrin::csv {

size_t PieceSnapshotSource::copy(int64_t start, size_t count, uint8_t* destination) const {
    const auto lower = static_cast<uint64_t>(start);
    return snapshot_.copyBytes({lower, lower + count}, destination);
}

}  // namespace tavrin::csv
