/*
 * Keeps the order of a tier's chunks apart from where their entries lie, so edits move list fields
 * rather than stored values. Appends fill the last chunk and then open fresh slots. Rewrites run
 * in two steps: a const plan picks slots and sizes, the caller writes the entries, and the commit
 * swaps the pieces in and moves the chunks behind them. The list must not change between plan and
 * commit.
 */
#include "storage/LineOffsetChunks.h"

#include <algorithm>
#include <cstring>

namespace tavrin::storage {

void copyShifted(uint64_t* out, const uint64_t* from, int64_t count, uint64_t add) {
    if (count <= 0) return;
    if (add == 0) {
        std::memcpy(out, from, static_cast<size_t>(count) * sizeof(uint64_t));
        return;
    }
    for (int64_t j = 0; j < count; ++j) out[j] = from[j] + add;
}

// With starts 0, 4, 9 and i = 4, the first start above i is 9, so stepping back one gives chunk 1.
// An i below the first start would wrap.
size_t LineOffsetChunkList::chunkOf(int64_t i) const {
    const auto after = std::upper_bound(starts.begin(), starts.end(), i);
    return static_cast<size_t>(after - starts.begin()) - 1;
}

LineOffsetChunkList::Append LineOffsetChunkList::planAppend(int64_t entries,
                                                            int64_t chunkEntries) const {
    Append plan;
    plan.intoLast = chunks.empty() ? 0 : std::min(entries, chunkEntries - chunks.back().count);
    plan.rest = entries - plan.intoLast;
    if (plan.intoLast > 0)
        plan.positions = chunks.back().slot * chunkEntries + chunks.back().count + plan.intoLast;
    // The last chunk may sit in a lower or higher slot than the others, so the larger of both ends
    // counts.
    if (plan.rest > 0)
        plan.positions = std::max(plan.positions, slotCount * chunkEntries + plan.rest);
    return plan;
}

void LineOffsetChunkList::addFreshChunks(int64_t firstIndex, int64_t entries,
                                         int64_t chunkEntries) {
    for (int64_t done = 0; done < entries; done += chunkEntries) {
        chunks.push_back({slotCount++, std::min(chunkEntries, entries - done), 0});
        starts.push_back(firstIndex + done);
    }
}

void LineOffsetChunkList::moveAfter(size_t chunk, int64_t entries, uint64_t shift) {
    const size_t n = chunks.size();
    if (entries != 0) {
        for (size_t c = chunk + 1; c < n; ++c) starts[c] += entries;
    }
    if (shift != 0) {
        for (size_t c = chunk + 1; c < n; ++c) chunks[c].shift += shift;
    }
}

void LineOffsetChunkList::clear() {
    chunks.clear();
    starts.clear();
    freeSlots.clear();
    slotCount = 0;
}

LineOffsetChunkList::Rewrite LineOffsetChunkList::planRewrite(size_t firstChunk, size_t endChunk,
                                                              int64_t entries,
                                                              int64_t chunkEntries) const {
    Rewrite plan;
    plan.firstChunk = firstChunk;
    plan.endChunk = endChunk;
    plan.entries = entries;
    if (!chunks.empty()) {
        plan.firstIndex = starts[firstChunk];
        plan.oldEnd = starts[endChunk - 1] + chunks[endChunk - 1].count;
    }
    // Rounds up: 10 entries in chunks of 4 make 3 pieces, sized 4, 3 and 3 below. Zero entries
    // make no piece, hence the guards against dividing by zero.
    const int64_t pieces = (entries + chunkEntries - 1) / chunkEntries;
    for (size_t c = firstChunk; c < endChunk; ++c) plan.slots.push_back(chunks[c].slot);
    while (static_cast<int64_t>(plan.slots.size()) < pieces) {
        if (plan.fromFree < freeSlots.size()) {
            // Free slots are only read here, from the back; the commit drops that many from the
            // end.
            plan.slots.push_back(freeSlots[freeSlots.size() - 1 - plan.fromFree++]);
        } else {
            plan.slots.push_back(slotCount + plan.fresh++);
        }
    }
    plan.sizes.assign(static_cast<size_t>(pieces), pieces > 0 ? entries / pieces : 0);
    for (int64_t p = 0; p < (pieces > 0 ? entries % pieces : 0); ++p)
        ++plan.sizes[static_cast<size_t>(p)];
    for (size_t p = 0; p < plan.sizes.size(); ++p)
        plan.positions = std::max(plan.positions, plan.slots[p] * chunkEntries + plan.sizes[p]);
    return plan;
}

void LineOffsetChunkList::commitRewrite(const Rewrite& plan, uint64_t shift) {
    const size_t pieces = plan.sizes.size();
    freeSlots.resize(freeSlots.size() - plan.fromFree);
    slotCount += plan.fresh;
    for (size_t p = pieces; p < plan.slots.size(); ++p) freeSlots.push_back(plan.slots[p]);
    std::vector<LineOffsetChunk> rewritten;
    std::vector<int64_t> rewrittenStarts;
    int64_t at = 0;
    for (size_t p = 0; p < pieces; ++p) {
        // Pieces start with shift 0, so their slots must already hold full values.
        rewritten.push_back({plan.slots[p], plan.sizes[p], 0});
        rewrittenStarts.push_back(plan.firstIndex + at);
        at += plan.sizes[p];
    }
    const auto first = static_cast<ptrdiff_t>(plan.firstChunk);
    const auto end = static_cast<ptrdiff_t>(plan.endChunk);
    chunks.erase(chunks.begin() + first, chunks.begin() + end);
    starts.erase(starts.begin() + first, starts.begin() + end);
    chunks.insert(chunks.begin() + first, rewritten.begin(), rewritten.end());
    starts.insert(starts.begin() + first, rewrittenStarts.begin(), rewrittenStarts.end());
    // The chunks after the rewritten ones.
    const size_t lastRewritten = plan.firstChunk + pieces;
    // A run 100..<150 rewritten as 60 entries moves later chunks by 160 - 150 = 10.
    const int64_t moved = (plan.firstIndex + plan.entries) - plan.oldEnd;
    if (lastRewritten > 0) {
        moveAfter(lastRewritten - 1, moved, shift);
    } else {
        // With no pieces and nothing before the run, no chunk precedes the ones to move, so all
        // that remain are moved here.
        for (size_t c = 0; c < chunks.size(); ++c) {
            starts[c] += moved;
            chunks[c].shift += shift;
        }
    }
}

}  // namespace tavrin::storage
