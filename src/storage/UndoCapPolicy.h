#pragma once
// The memory cap of the undo history: a share of the reclaimable memory,
// clamped between a floor and a ceiling.

#include <cstdint>

namespace tavrin::storage {

struct UndoCapPolicy {
    double percentOfReclaimable = 0.25;
    int64_t floorBytes = 0;
    int64_t ceilingBytes = 0;

    // reclaimable × percent, raised to the floor, then lowered to the
    // ceiling, truncated to an integer.
    int64_t capBytes(uint64_t reclaimable) const;

    bool operator==(const UndoCapPolicy&) const = default;
};

}  // namespace tavrin::storage
