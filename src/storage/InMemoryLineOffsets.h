#pragma once
// Tier 1 of the line index: the line starts in an array in memory.

#include <memory>
#include <mutex>

#include "storage/LineOffsetBlockShifts.h"
#include "storage/LineOffsetStorage.h"

namespace tavrin::storage {

class InMemoryLineOffsets final : public LineOffsetStorage {
public:
    InMemoryLineOffsets() = default;
    explicit InMemoryLineOffsets(std::vector<uint64_t> entries) : entries_(std::move(entries)) {}
    // A large array is freed on a background thread.
    ~InMemoryLineOffsets() override;
    // Reserves room for an expected count up front: address space only, so
    // that growing never copies the starts found so far.
    static std::shared_ptr<InMemoryLineOffsets> withExpectedCount(int64_t expected);

    int64_t count() const override;
    uint64_t offset(int64_t i) const override;
    bool append(std::span<const uint64_t> entries) override;
    std::optional<int64_t> replace(int64_t lo, int64_t hi, std::span<const uint64_t> entries,
                                   int64_t shift, uint64_t entryBase = 0) override;
    void applyShifts(std::span<const std::pair<int64_t, int64_t>> shifts) override;
    std::vector<uint64_t> offsets(int64_t lower, int64_t upper) const override;
    void removeAll() override;
    void reserve(int64_t entries) override;
    void prepareToGrow(int64_t entries) override;
    uint64_t rewriteCount() const override;

private:
    // An empty array with room for at least `needed` entries and more by
    // half than `capacity`, huge pages asked for.
    static std::vector<uint64_t> grownArray(size_t needed, size_t capacity);
    // Moves the entries into `grown` (which must have room for them).
    void adoptLocked(std::vector<uint64_t> grown);
    // Makes the array's capacity at least `needed` entries.
    void makeRoomLocked(size_t needed);
    // Faults in the reserved room up to at least `needed` entries.
    void faultInRoom(size_t needed);

    // The slots below this are known to be in memory (written once or
    // faulted in by prepareToGrow); reset when the array moves.
    size_t faultedSlots_ = 0;

    mutable std::mutex lock_;
    std::vector<uint64_t> entries_;
    LineOffsetBlockShifts shifts_;
    uint64_t rewrites_ = 0;
};

}  // namespace tavrin::storage
