#pragma once
// The chunk list of the line index's tiers. A tier keeps its line starts in
// slots of a fixed number of entries (an array in memory, a file on disk);
// the list gives the chunks' order, the index of each chunk's first entry
// and a shift added to every entry of the chunk on read. An edit rewrites
// the chunks it touches and adjusts only the list after them.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavrin::storage {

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

    // The chunk holding entry i: the last whose first entry is at most i.
    // There must be a chunk.
    size_t chunkOf(int64_t i) const;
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

}  // namespace tavrin::storage
