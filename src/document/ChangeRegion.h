#pragma once
// What changed since the file was loaded or saved, derived from a snapshot's
// piece list: text from the append buffer was typed or pasted, and a jump in
// original-file offsets between neighbouring pieces is a deletion.

#include <cstdint>
#include <vector>

#include "storage/ByteRange.h"
#include "storage/PieceTableSnapshot.h"

namespace tavrin::document {

struct ChangeRegion {
    enum class Kind { edited, deleted };

    storage::ByteRange docRange;  // empty for a deletion
    Kind kind = Kind::edited;
    storage::ByteRange originalRange;  // original-file bytes replaced or removed

    bool operator==(const ChangeRegion&) const = default;

    static constexpr int kFlagEdited = 1;
    static constexpr int kFlagDeleted = 2;

    // Every changed region of the snapshot, in document order.
    static std::vector<ChangeRegion> regions(const storage::PieceTableSnapshot& snapshot);
    // For the document range lo..<hi: 1 when text from the append buffer
    // overlaps it, 2 when a deletion point lies in it, 3 for both, 0 else.
    static int flags(storage::ByteRange lines, const storage::PieceTableSnapshot& snapshot);
};

}  // namespace tavrin::document
