#include "storage/LineOffsetBlockShifts.h"

#include <algorithm>

namespace tavrin::storage {

void LineOffsetBlockShifts::add(uint64_t* stored, int64_t count, int64_t from, int64_t to,
                                int64_t sum) {
    from = std::max<int64_t>(from, 0);
    to = std::min(to, count);
    if (from >= to || sum == 0) return;
    const auto amount = static_cast<uint64_t>(sum);
    auto inPlace = [&](int64_t lower, int64_t upper) {
        for (int64_t i = lower; i < upper; ++i) stored[i] += amount;
    };
    const int64_t firstWhole = (from + kBlockEntries - 1) >> kBlockBits;
    // A run to the end covers the last block's entries, however few.
    const int64_t endWhole =
        to == count ? (count + kBlockEntries - 1) >> kBlockBits : to >> kBlockBits;
    if (firstWhole >= endWhole) {
        inPlace(from, to);
        return;
    }
    inPlace(from, firstWhole << kBlockBits);
    if (shifts_.size() < static_cast<size_t>(endWhole))
        shifts_.resize(static_cast<size_t>(endWhole));
    for (int64_t b = firstWhole; b < endWhole; ++b) shifts_[static_cast<size_t>(b)] += amount;
    inPlace(std::min(to, endWhole << kBlockBits), to);
}

void LineOffsetBlockShifts::materializeFrom(uint64_t* stored, int64_t count, int64_t from) {
    const auto first = static_cast<size_t>(std::max<int64_t>(from, 0) >> kBlockBits);
    for (size_t b = first; b < shifts_.size(); ++b) {
        const uint64_t shift = shifts_[b];
        if (shift == 0) continue;
        const int64_t lower = static_cast<int64_t>(b) << kBlockBits;
        const int64_t upper = std::min(count, lower + kBlockEntries);
        for (int64_t i = lower; i < upper; ++i) stored[i] += shift;
    }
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
