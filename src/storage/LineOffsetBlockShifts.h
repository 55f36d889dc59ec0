#pragma once
// Pending additions to runs of stored line starts, one per block of
// kBlockEntries entries. Shifting every start after an edit would rewrite
// the whole array; a block's shift is added on read instead, so a shift over
// a long run costs one addition per block plus the entries at its two ends.
//
// An entry i holds its value minus the shift of its block (wrapping
// arithmetic): value(i) = stored[i] + shift(i / kBlockEntries). Not locked:
// the storage that owns it guards both with its own lock.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavrin::storage {

class LineOffsetBlockShifts {
public:
    static constexpr int kBlockBits = 9;
    static constexpr int64_t kBlockEntries = int64_t{1} << kBlockBits;

    uint64_t shiftOf(int64_t i) const {
        const auto block = static_cast<size_t>(i >> kBlockBits);
        return block < shifts_.size() ? shifts_[block] : 0;
    }
    uint64_t value(const uint64_t* stored, int64_t i) const { return stored[i] + shiftOf(i); }

    // Adds `sum` to the values from..<to of `count` stored entries: the
    // blocks wholly inside the run (the last block counts as whole when the
    // run reaches `count`) take it as their shift, the rest in place, through
    // inPlace(lower, upper, amount) for the entries lower..<upper.
    template <typename InPlace>
    void add(int64_t count, int64_t from, int64_t to, int64_t sum, InPlace&& inPlace) {
        from = std::max<int64_t>(from, 0);
        to = std::min(to, count);
        if (from >= to || sum == 0) return;
        const auto amount = static_cast<uint64_t>(sum);
        const int64_t firstWhole = (from + kBlockEntries - 1) >> kBlockBits;
        // A run to the end covers the last block's entries, however few.
        const int64_t endWhole =
            to == count ? (count + kBlockEntries - 1) >> kBlockBits : to >> kBlockBits;
        if (firstWhole >= endWhole) {
            inPlace(from, to, amount);
            return;
        }
        if (from < firstWhole << kBlockBits) inPlace(from, firstWhole << kBlockBits, amount);
        if (shifts_.size() < static_cast<size_t>(endWhole))
            shifts_.resize(static_cast<size_t>(endWhole));
        for (int64_t b = firstWhole; b < endWhole; ++b) shifts_[static_cast<size_t>(b)] += amount;
        if (endWhole << kBlockBits < to) inPlace(endWhole << kBlockBits, to, amount);
    }
    // The same with the entries in place in memory.
    void add(uint64_t* stored, int64_t count, int64_t from, int64_t to, int64_t sum) {
        add(count, from, to, sum, [stored](int64_t lower, int64_t upper, uint64_t amount) {
            for (int64_t i = lower; i < upper; ++i) stored[i] += amount;
        });
    }
    // Writes the shifts of every block holding entries from `from` on into
    // the entries, and clears them.
    void materializeFrom(uint64_t* stored, int64_t count, int64_t from);
    // Adds the block shifts to a copy of the entries lower..<upper.
    void applyToCopy(uint64_t* copy, int64_t lower, int64_t upper) const;
    // Forgets every shift (the stored entries were emptied).
    void clear() { shifts_.clear(); }
    bool isEmpty() const { return shifts_.empty(); }

private:
    // One per block, as far as the last block that ever took a shift.
    std::vector<uint64_t> shifts_;
};

}  // namespace tavrin::storage
