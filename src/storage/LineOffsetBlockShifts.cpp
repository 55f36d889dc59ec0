/*
 * Block b covers entries b * 512 up to (b + 1) * 512, so both functions walk the entries block by
 * block and add each block's shift in wrapping arithmetic.
 */
#include "storage/LineOffsetBlockShifts.h"

#include <algorithm>

namespace tavrin::storage {

void LineOffsetBlockShifts::materializeFrom(uint64_t* stored, int64_t count, int64_t from) {
    const auto first = static_cast<size_t>(std::max<int64_t>(from, 0) >> kBlockBits);
    for (size_t b = first; b < shifts_.size(); ++b) {
        const uint64_t shift = shifts_[b];
        if (shift == 0) continue;
        const int64_t lower = static_cast<int64_t>(b) << kBlockBits;
        const int64_t upper = std::min(count, lower + kBlockEntries);
        for (int64_t i = lower; i < upper; ++i) stored[i] += shift;
    }
    // The shifts go once written in, or reads would add them twice. The first block was written
    // from its own start, even before `from`, since its single shift covers all its entries.
    if (first < shifts_.size()) shifts_.resize(first);
}

void LineOffsetBlockShifts::applyToCopy(uint64_t* copy, int64_t lower, int64_t upper) const {
    int64_t i = lower;
    while (i < upper) {
        const auto block = static_cast<size_t>(i >> kBlockBits);
        if (block >= shifts_.size()) break;
        const int64_t end = std::min(upper, (static_cast<int64_t>(block) + 1) << kBlockBits);
        const uint64_t shift = shifts_[block];
        if (shift != 0) {
            for (int64_t k = i; k < end; ++k) copy[k - lower] += shift;
        }
        i = end;
    }
}

}  // namespace tavrin::storage
