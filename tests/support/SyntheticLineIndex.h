#pragma once
// A line index of billions of lines without scanning them: the text is a
// sparse file of two-byte lines ("a\n" in a few places, zeros between,
// which take no disk space), and the index's storage computes the
// start of line i as 2 × i instead of storing it. The index is marked built
// over those starts. Tests run the 2^31 and 2^32 line boundaries through the
// index and the window with it.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "storage/InMemoryLineIndex.h"
#include "storage/LineOffsetStorage.h"

namespace tavrin::storage {

// Line starts 0, 2, 4, … for the first `computed` entries, then stored ones:
// changes near the end (an edit of the last lines) store the entries from
// there on. Records the highest entry read, so that a test can tell how far
// a lookup reached.
class SyntheticLineOffsets final : public LineOffsetStorage {
public:
    static constexpr uint64_t kStride = 2;
    // The most entries a change may turn from computed into stored ones.
    static constexpr int64_t kMaxStored = 1 << 20;

    void fill(int64_t lines) {
        std::lock_guard lock(mutex_);
        computed_ = lines;
        stored_.clear();
    }
    // The highest entry read since the last reset, or -1.
    int64_t highestRead() const { return highestRead_.load(); }
    void resetReads() { highestRead_.store(-1); }

    int64_t count() const override {
        std::lock_guard lock(mutex_);
        return countLocked();
    }
    uint64_t offset(int64_t i) const override {
        std::lock_guard lock(mutex_);
        return offsetLocked(i);
    }
    bool append(std::span<const uint64_t> entries) override {
        std::lock_guard lock(mutex_);
        stored_.insert(stored_.end(), entries.begin(), entries.end());
        return true;
    }
    std::optional<int64_t> replace(int64_t lo, int64_t hi, std::span<const uint64_t> entries,
                                   int64_t shift, uint64_t entryBase) override {
        std::lock_guard lock(mutex_);
        storeFromLocked(lo);
        const auto first = stored_.begin() + (lo - computed_);
        stored_.erase(first, stored_.begin() + (hi - computed_));
        std::vector<uint64_t> added;
        for (uint64_t e : entries) added.push_back(e + entryBase);
        const auto at =
            stored_.insert(stored_.begin() + (lo - computed_), added.begin(), added.end());
        for (auto it = at + static_cast<ptrdiff_t>(added.size()); it != stored_.end(); ++it)
            *it = static_cast<uint64_t>(static_cast<int64_t>(*it) + shift);
        return countLocked();
    }
    void applyShifts(std::span<const std::pair<int64_t, int64_t>> shifts) override {
        std::lock_guard lock(mutex_);
        forEachShiftRun(shifts, countLocked(), [&](int64_t from, int64_t to, int64_t sum) {
            storeFromLocked(from);
            for (int64_t i = from; i < to; ++i) {
                auto& e = stored_[static_cast<size_t>(i - computed_)];
                e = static_cast<uint64_t>(static_cast<int64_t>(e) + sum);
            }
        });
    }
    std::vector<uint64_t> offsets(int64_t lower, int64_t upper) const override {
        std::lock_guard lock(mutex_);
        lower = std::clamp<int64_t>(lower, 0, countLocked());
        upper = std::clamp<int64_t>(upper, lower, countLocked());
        std::vector<uint64_t> out;
        out.reserve(static_cast<size_t>(upper - lower));
        for (int64_t i = lower; i < upper; ++i) out.push_back(offsetLocked(i));
        return out;
    }
    void removeAll() override {
        std::lock_guard lock(mutex_);
        computed_ = 0;
        stored_.clear();
    }

private:
    int64_t countLocked() const { return computed_ + static_cast<int64_t>(stored_.size()); }
    uint64_t offsetLocked(int64_t i) const {
        const int64_t n = countLocked();
        if (n == 0) return 0;
        if (i < 0 || i >= n) i = n - 1;
        int64_t seen = highestRead_.load();
        while (i > seen && !highestRead_.compare_exchange_weak(seen, i)) {
        }
        if (i < computed_) return static_cast<uint64_t>(i) * kStride;
        return stored_[static_cast<size_t>(i - computed_)];
    }
    // Entries from `from` on become stored ones.
    void storeFromLocked(int64_t from) {
        if (from >= computed_) return;
        if (computed_ - from > kMaxStored) std::abort();  // a test changed too much
        std::vector<uint64_t> moved;
        for (int64_t i = from; i < computed_; ++i)
            moved.push_back(static_cast<uint64_t>(i) * kStride);
        stored_.insert(stored_.begin(), moved.begin(), moved.end());
        computed_ = from;
    }

    mutable std::mutex mutex_;
    int64_t computed_ = 0;
    std::vector<uint64_t> stored_;
    mutable std::atomic<int64_t> highestRead_{-1};
};

// Marks an index built over the entries its storage holds.
struct InMemoryLineIndexTesting {
    static void markBuilt(InMemoryLineIndex& index) {
        std::lock_guard lock(index.lock_);
        index.baseBytesScanned_ = index.baseBufferLength_;
        index.isComplete_ = true;
        index.estimatedLineCount_ = std::max<int64_t>(index.storage_->count(), 1);
    }
};

}  // namespace tavrin::storage

namespace tavrin::test {

// A sparse file of `lines` lines of two bytes: "a\n" where bytes are
// written (`written` lines at its start, about lines 2^31 and 2^32 when it
// has them, and at its end), zeros elsewhere.
inline bool writeSparseLines(const std::filesystem::path& path, int64_t lines,
                             int64_t written = 32'768) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ::ftruncate(fd, static_cast<off_t>(lines) * 2) == 0;
    const int64_t run = std::min(written, lines);
    std::string block;
    for (int64_t i = 0; i < run; ++i) block += "a\n";
    const int64_t firsts[] = {0, (int64_t{1} << 31) - run / 2, (int64_t{1} << 32) - run / 2,
                              lines - run};
    for (const int64_t first : firsts) {
        if (first < 0 || first + run > lines) continue;
        const auto at = static_cast<off_t>(first) * 2;
        ok = ok &&
             ::pwrite(fd, block.data(), block.size(), at) == static_cast<ssize_t>(block.size());
    }
    ::close(fd);
    return ok;
}

// A built index of the sparse file's lines over `table` (its text).
inline std::shared_ptr<storage::InMemoryLineIndex> syntheticLineIndex(
    const std::shared_ptr<storage::PieceTable>& table, int64_t lines,
    std::shared_ptr<storage::SyntheticLineOffsets>* storageOut = nullptr) {
    auto storage = std::make_shared<storage::SyntheticLineOffsets>();
    auto index = storage::InMemoryLineIndex::makeWithStorage(
        table, storage, storage::InMemoryLineIndex::kTierInMemory);
    storage->fill(lines);
    storage::InMemoryLineIndexTesting::markBuilt(*index);
    if (storageOut) *storageOut = storage;
    return index;
}

}  // namespace tavrin::test
