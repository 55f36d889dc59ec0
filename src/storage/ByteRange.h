#pragma once
// Half-open ranges of document offsets and of line numbers.

#include <algorithm>
#include <cstdint>

namespace tavrin::storage {

// lower..<upper in bytes. An inverted range counts as empty.
struct ByteRange {
    uint64_t lower = 0;
    uint64_t upper = 0;

    bool operator==(const ByteRange&) const = default;
    bool isEmpty() const { return upper <= lower; }
    uint64_t count() const { return upper > lower ? upper - lower : 0; }
};

// lower..<upper in 0-based line numbers; signed so that callers may pass
// negative bounds; each reader documents what it answers for them.
struct LineRange {
    int64_t lower = 0;
    int64_t upper = 0;

    bool operator==(const LineRange&) const = default;
};

}  // namespace tavrin::storage
