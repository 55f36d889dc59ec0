#pragma once
// Tier 1 of the line index: the line starts in memory.
//
// The entries are kept in chunks of at most kChunkEntries, each in its own
// slot of kChunkEntries entries of one array; a list gives the chunks'
// order, first index and pending shift (added to every entry of the chunk
// on read). An edit rewrites at most the chunks it touches and then adjusts
// the list after them, so adding or removing a line in the middle of tens of
// millions costs a move inside one chunk, not a move of every later entry.
// Appends fill the slots in order: an array that was never edited holds the
// entries as one plain run.

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <vector>

#include "storage/LineOffsetChunks.h"
#include "storage/LineOffsetStorage.h"
#include "storage/UninitializedVector.h"

namespace tavrin::storage {

class InMemoryLineOffsets final : public LineOffsetStorage {
public:
    static constexpr int kChunkBits = 14;
    static constexpr int64_t kChunkEntries = int64_t{1} << kChunkBits;

    InMemoryLineOffsets() = default;
    explicit InMemoryLineOffsets(std::span<const uint64_t> entries) { append(entries); }
    explicit InMemoryLineOffsets(const std::vector<uint64_t>& entries)
        : InMemoryLineOffsets(std::span<const uint64_t>(entries)) {}
    // A large array is freed on a background thread.
    ~InMemoryLineOffsets() override;
    // Reserves room for an expected count up front: address space only, so
    // that growing never copies the starts found so far.
    static std::shared_ptr<InMemoryLineOffsets> withExpectedCount(int64_t expected);

    int64_t count() const override;
    uint64_t offset(int64_t i) const override;
    void readWith(const std::function<void(const Reader&)>& read) const override;
    bool append(std::span<const uint64_t> entries) override;
    std::optional<int64_t> replace(int64_t lo, int64_t hi, std::span<const uint64_t> entries,
                                   int64_t shift, uint64_t entryBase = 0) override;
    void applyShifts(std::span<const std::pair<int64_t, int64_t>> shifts) override;
    std::vector<uint64_t> offsets(int64_t lower, int64_t upper) const override;
    void removeAll() override;
    void reserve(int64_t entries) override;
    void prepareToGrow(int64_t entries) override;
    uint64_t rewriteCount() const override;
    // How many times a reader took the lock (count, offset, offsets,
    // readWith): lets a test see that a run of lookups takes it once.
    uint64_t readLockCount() const { return readLocks_.load(std::memory_order_relaxed); }

    // applyShifts() done ahead on any thread: every entry, shifted, copied
    // into an array of its own while readers keep reading the current one.
    // Absent when there is nothing to shift, the storage does not hold
    // `expectedCount` entries, the memory cannot be had or an edit came in
    // meanwhile.
    struct PreparedShifts;
    static std::shared_ptr<PreparedShifts> prepareShifts(
        const std::shared_ptr<InMemoryLineOffsets>& storage,
        std::span<const std::pair<int64_t, int64_t>> shifts, int64_t expectedCount);
    // Takes the prepared entries in by swapping arrays (no entry is read or
    // written; the replaced array is freed in the background), when no
    // change came in since they were read; false (nothing changed) otherwise.
    bool commitShifts(PreparedShifts& prepared);

private:
    // New slots are left uninitialised on resize: each is written once, where
    // its value goes (zero-filling them first doubled the writes of a
    // followed log's appends).
    using Slots = UninitializedVector<uint64_t>;

    using Chunk = LineOffsetChunk;

    // An empty array with room for at least `needed` positions and more by
    // half than `capacity`, huge pages asked for.
    static Slots grownArray(size_t needed, size_t capacity);
    // Moves the positions in use into `grown` (which must have room for them).
    void adoptLocked(Slots grown);
    // Makes the array's capacity at least `needed` positions.
    void makeRoomLocked(size_t needed);
    // Makes positions below `needed` usable (their bytes as they are).
    void extendLocked(size_t needed);
    // Faults in the reserved room up to at least `needed` positions.
    void faultInRoom(size_t needed);
    // The positions that `entries` entries would reach when the entries
    // past count() are appended.
    size_t positionsForLocked(int64_t entries) const;

    // The chunk holding entry i, for 0 <= i < count_. There must be a chunk.
    size_t chunkOfLocked(int64_t i) const;
    // offset() with the lock held.
    uint64_t offsetLocked(int64_t i) const;
    uint64_t* entriesOf(const Chunk& chunk) { return slots_.data() + chunk.slot * kChunkEntries; }
    const uint64_t* entriesOf(const Chunk& chunk) const {
        return slots_.data() + chunk.slot * kChunkEntries;
    }
    // Appends `entries`, each plus `base`.
    void appendLocked(std::span<const uint64_t> entries, uint64_t base);
    // replace() of entries lo..<hi inside chunk c when it keeps between 1
    // and kChunkEntries entries; false (nothing changed) otherwise.
    bool replaceInChunkLocked(size_t c, int64_t lo, int64_t hi, std::span<const uint64_t> entries,
                              uint64_t entryBase, int64_t shift);
    // replace() that rewrites the chunks holding lo..<hi as new chunks.
    void rewriteChunksLocked(int64_t lo, int64_t hi, std::span<const uint64_t> entries,
                             uint64_t entryBase, int64_t shift);
    void forgetChunksLocked();

    // The positions below this are known to be in memory (written or
    // faulted in by prepareToGrow); reset when the array moves. Written
    // with lock_ held alone, or shared with faultMutex_ held.
    size_t faultedSlots_ = 0;
    // Taken by a thread faulting room in (before lock_, shared).
    std::mutex faultMutex_;

    // Shared by readers (the painting thread and background scans read
    // entries at the same time without waiting for each other), held alone
    // by a change.
    mutable std::shared_mutex lock_;
    mutable std::atomic<uint64_t> readLocks_{0};
    // Every chunk's entries lie in slots_[slot * kChunkEntries ...]; its
    // size covers every position a chunk holds.
    Slots slots_;
    LineOffsetChunkList list_;
    int64_t count_ = 0;
    uint64_t rewrites_ = 0;
    // Every change of the entries, appends included.
    uint64_t changes_ = 0;
};

struct InMemoryLineOffsets::PreparedShifts {
    PreparedShifts() = default;
    // Entries never taken in are freed in the background.
    ~PreparedShifts();
    PreparedShifts(const PreparedShifts&) = delete;
    PreparedShifts& operator=(const PreparedShifts&) = delete;

    std::shared_ptr<InMemoryLineOffsets> storage;
    uint64_t changes = 0;  // the storage's change count the entries were read at
    Slots entries;         // every entry, shifted, in order
    bool committed = false;
};

}  // namespace tavrin::storage
