/*
 * Builds, checks and inverts an edit of many sites held in flat arrays. Sites are added one by
 * one, and an empty array of sums stands for the plain case: nothing removed, or the same bytes
 * inserted everywhere. Inverting swaps the two sides, so the removed bytes must have been filled
 * in first if there were any.
 */
#include "storage/CompactSites.h"

#include <algorithm>

namespace tavrin::storage {

void CompactSites::add(uint64_t start, uint64_t removed, std::span<const uint8_t> bytes) {
    const size_t before = starts.size();
    if (removed > 0 || !removedEnds.empty()) {
        // Earlier sites removed nothing, so they get sums of 0: two pure insertions followed by a
        // removal of 5 give {0, 0, 5}.
        if (removedEnds.empty()) removedEnds.assign(before, 0);
        removedEnds.push_back(totalRemoved() + removed);
    }

    if (insertedEnds.empty()) {
        const bool same = std::ranges::equal(bytes, insertedBytes);
        if (before == 0) {
            insertedBytes.assign(bytes.begin(), bytes.end());
        } else if (!same) {
            // The first site that differs: store every earlier site's copy.
            const std::vector<uint8_t> repeated = std::move(insertedBytes);
            insertedBytes.clear();
            insertedBytes.reserve(repeated.size() * before + bytes.size());
            insertedEnds.reserve(before + 1);
            // With "ab" at two sites and then "c", this loop leaves "abab" and {2, 4}; the append
            // below makes "ababc" and {2, 4, 5}.
            for (size_t i = 0; i < before; ++i) {
                insertedBytes.insert(insertedBytes.end(), repeated.begin(), repeated.end());
                insertedEnds.push_back(insertedBytes.size());
            }
        }
    }
    if (!insertedEnds.empty()) {
        insertedBytes.insert(insertedBytes.end(), bytes.begin(), bytes.end());
        insertedEnds.push_back(insertedBytes.size());
    }
    starts.push_back(start);
}

bool CompactSites::isWellFormed() const {
    if (!removedEnds.empty() && removedEnds.size() != starts.size()) return false;
    if (!insertedEnds.empty() &&
        (insertedEnds.size() != starts.size() || insertedEnds.back() != insertedBytes.size()))
        return false;
    if (!removedBytes.empty() && removedBytes.size() != totalRemoved()) return false;
    for (size_t i = 0; i < starts.size(); ++i) {
        if (!removedEnds.empty() && i > 0 && removedEnds[i] < removedEnds[i - 1]) return false;
        if (!insertedEnds.empty() && i > 0 && insertedEnds[i] < insertedEnds[i - 1]) return false;
        // Touching sites pass. The sums were checked just above, so the length inside range(i)
        // cannot wrap below zero.
        if (i + 1 < starts.size() && range(i).upper > starts[i + 1]) return false;
    }
    return true;
}

CompactSites CompactSites::inverse() const {
    CompactSites out;
    out.starts.reserve(starts.size());
    int64_t shift = 0;
    for (size_t i = 0; i < starts.size(); ++i) {
        // Replacing 2 bytes with 5 at 10 and at 20 gives inverse starts 10 and 23, as the first
        // site moved the second by 3.
        out.starts.push_back(static_cast<uint64_t>(static_cast<int64_t>(starts[i]) + shift));
        shift += static_cast<int64_t>(insertedLength(i)) - static_cast<int64_t>(removedLength(i));
    }
    // What this edit inserted is what the inverse removes.
    if (!insertedEnds.empty()) {
        out.removedEnds = insertedEnds;
        out.removedBytes = insertedBytes;
    } else if (!insertedBytes.empty()) {
        // Removed bytes have no shared form, so the repeated text is written out for each site.
        out.removedEnds.reserve(starts.size());
        out.removedBytes.reserve(starts.size() * insertedBytes.size());
        for (size_t i = 0; i < starts.size(); ++i) {
            out.removedBytes.insert(out.removedBytes.end(), insertedBytes.begin(),
                                    insertedBytes.end());
            out.removedEnds.push_back(out.removedBytes.size());
        }
    }
    // What it removed is put back.
    if (!removedEnds.empty()) {
        // With no sums to copy, both arrays stay empty, which reads as every site inserting
        // nothing.
        out.insertedEnds = removedEnds;
        out.insertedBytes = removedBytes;
    }
    return out;
}

int64_t CompactSites::memoryBytes() const {
    // Each start or sum takes 8 bytes; spare vector capacity is not counted.
    return static_cast<int64_t>(starts.size() + removedEnds.size() + insertedEnds.size()) * 8 +
           static_cast<int64_t>(removedBytes.size() + insertedBytes.size());
}

}  // namespace tavrin::storage
