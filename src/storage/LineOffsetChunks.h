#pragma once
// The chunk list of the line index's tiers. A tier keeps its line starts in
// slots of a fixed number of entries (an array in memory, a file on disk);
// the list gives the chunks' order, the index of each chunk's first entry
// and a shift added to every entry of the chunk on read. An edit rewrites
// the chunks it touches and adjusts only the list after them.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "storage/LineOffsetStorage.h"

namespace tavrin::storage {

// Writes `count` values, each plus `add` (wrapping), to `out`.
void copyShifted(uint64_t* out, const uint64_t* from, int64_t count, uint64_t add);

struct LineOffsetChunk {
    int64_t slot = 0;
    int64_t count = 0;
    uint64_t shift = 0;  // wrapping: value = stored + shift
};

struct LineOffsetChunkList {
    std::vector<LineOffsetChunk> chunks;
    std::vector<int64_t> starts;     // the index of each chunk's first entry
    std::vector<int64_t> freeSlots;  // slots of removed chunks
    int64_t slotCount = 0;           // slots handed out so far, from the storage's start

    // A run of chunks rewritten as pieces of even size.
    struct Rewrite {
        size_t firstChunk = 0;
        size_t endChunk = 0;
        int64_t firstIndex = 0;  // the index of the run's first entry
        int64_t oldEnd = 0;      // the index after the run's last entry
        int64_t entries = 0;     // the entries the pieces hold
        // Each piece's slot: the run's own, then free ones, then new ones;
        // past the pieces, the run's slots left over.
        std::vector<int64_t> slots;
        std::vector<int64_t> sizes;  // each piece's entries
        size_t fromFree = 0;
        int64_t fresh = 0;
        int64_t positions = 0;  // the positions the storage must hold for the pieces
    };

    // Where an append goes: the last chunk's room first, then new chunks in
    // fresh slots, which follow each other in the storage.
    struct Append {
        int64_t intoLast = 0;   // entries added to the last chunk
        int64_t rest = 0;       // entries in new chunks
        int64_t positions = 0;  // the positions the storage must hold for them
    };

    // The chunk holding entry i: the last whose first entry is at most i.
    // There must be a chunk.
    size_t chunkOf(int64_t i) const;
    Append planAppend(int64_t entries, int64_t chunkEntries) const;
    // Adds chunks in fresh slots for `entries` entries, the first of them
    // entry `firstIndex`.
    void addFreshChunks(int64_t firstIndex, int64_t entries, int64_t chunkEntries);

    // The storage's reads, its `count` entries kept in the slots that
    // `entriesOf(chunk)` gives. Entry i, its chunk found by `chunkOf(i)`: the
    // last entry for i out of range, 0 when there are none.
    template <typename ChunkOf, typename EntriesOf>
    uint64_t entryAt(int64_t i, int64_t count, ChunkOf&& chunkOf, EntriesOf&& entriesOf) const {
        if (count == 0) return 0;
        if (i < 0 || i >= count) i = count - 1;
        const size_t c = chunkOf(i);
        return entriesOf(chunks[c])[i - starts[c]] + chunks[c].shift;
    }
    // Entries lower..<upper (clamped to `count`), their shifts added.
    template <typename ChunkOf, typename EntriesOf>
    std::vector<uint64_t> copyOut(int64_t lower, int64_t upper, int64_t count, ChunkOf&& chunkOf,
                                  EntriesOf&& entriesOf) const {
        lower = std::clamp<int64_t>(lower, 0, count);
        upper = std::clamp<int64_t>(upper, 0, count);
        if (lower >= upper) return {};
        std::vector<uint64_t> out(static_cast<size_t>(upper - lower));
        for (size_t c = chunkOf(lower), at = 0; lower < upper; ++c) {
            const LineOffsetChunk& chunk = chunks[c];
            const int64_t local = lower - starts[c];
            const int64_t n = std::min(upper - lower, chunk.count - local);
            copyShifted(out.data() + at, entriesOf(chunk) + local, n, chunk.shift);
            at += static_cast<size_t>(n);
            lower += n;
        }
        return out;
    }
    // applyShifts() of a storage of `count` entries: a chunk that a run
    // covers whole takes the run's sum as its shift; the entries local..<end
    // of a chunk that a run cuts take it through cut(chunk index, local,
    // end, amount). Returns the runs applied.
    template <typename Cut>
    size_t applyShifts(std::span<const std::pair<int64_t, int64_t>> shifts, int64_t count,
                       Cut&& cut);
    // The chunks after `chunk` move by `entries` and take `shift`.
    void moveAfter(size_t chunk, int64_t entries, uint64_t shift);
    void clear();
    // Plans the rewrite of chunks firstChunk..<endChunk (none in an empty
    // list) as pieces holding `entries` entries, at most `chunkEntries` each,
    // in as few pieces as hold them. Nothing changes until the commit.
    Rewrite planRewrite(size_t firstChunk, size_t endChunk, int64_t entries,
                        int64_t chunkEntries) const;
    // Puts the pieces, written to their slots, in the run's place, keeps the
    // slots it no longer uses as free ones, and moves the chunks after it by
    // the change of the entry count and `shift`.
    void commitRewrite(const Rewrite& rewrite, uint64_t shift);
};

template <typename Cut>
size_t LineOffsetChunkList::applyShifts(std::span<const std::pair<int64_t, int64_t>> shifts,
                                        int64_t count, Cut&& cut) {
    size_t runs = 0;
    size_t c = 0;
    forEachShiftRun(shifts, count, [&](int64_t from, int64_t to, int64_t sum) {
        ++runs;
        const auto amount = static_cast<uint64_t>(sum);
        while (from < to) {
            while (starts[c] + chunks[c].count <= from) ++c;
            const int64_t first = starts[c];
            const int64_t end = first + chunks[c].count;
            const int64_t upper = std::min(to, end);
            if (from == first && upper == end) {
                chunks[c].shift += amount;
            } else {
                cut(c, from - first, upper - first, amount);
            }
            from = upper;
        }
    });
    return runs;
}

}  // namespace tavrin::storage
