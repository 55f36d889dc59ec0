#pragma once
// Where a line index keeps its base line starts: an ordered list of 64-bit
// document offsets with a few bulk operations. Each implementation guards
// itself with its own lock and may be called from any thread.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::storage {

class LineOffsetStorage {
public:
    virtual ~LineOffsetStorage() = default;

    virtual int64_t count() const = 0;
    // Entry i; the last entry for i out of range; 0 when empty.
    virtual uint64_t offset(int64_t i) const = 0;

    // Reads entries like offset() for a run of lookups (binary searches).
    class Reader {
    public:
        virtual int64_t count() const = 0;
        virtual uint64_t at(int64_t i) const = 0;

    protected:
        ~Reader() = default;
    };
    // A reader that answers through `count()` and `at(i)` (a storage's own
    // reads with its lock held).
    template <typename Count, typename At>
    class ReaderOf final : public Reader {
    public:
        ReaderOf(Count count, At at) : count_(std::move(count)), at_(std::move(at)) {}
        int64_t count() const override { return count_(); }
        uint64_t at(int64_t i) const override { return at_(i); }

    private:
        Count count_;
        At at_;
    };
    // Calls `read` with a reader of the entries. A storage with a lock takes
    // it once for every read of the run rather than once per entry, so a
    // writer waits until `read` returns: keep the run short, and never call
    // the storage itself from inside it.
    virtual void readWith(const std::function<void(const Reader&)>& read) const {
        read(ReaderOf([this] { return count(); }, [this](int64_t i) { return offset(i); }));
    }
    // Appends entries in order. False when the storage could not grow: the
    // entries were not added (see growthFailure()).
    virtual bool append(std::span<const uint64_t> entries) = 0;
    // Replaces entries lo..<hi by `entries`, each plus `entryBase` (starts
    // scanned relative to an edit's offset go in as they are), then adds
    // `shift` to every later entry. Returns the new count, or absent when the
    // storage could not grow (nothing changed). 0 <= lo <= hi <= count is a
    // precondition.
    virtual std::optional<int64_t> replace(int64_t lo, int64_t hi,
                                           std::span<const uint64_t> entries, int64_t shift,
                                           uint64_t entryBase = 0) = 0;
    // Pairs (from line, delta) in ascending line order; entries from a
    // pair's line up to the next pair's line get the running sum added.
    virtual void applyShifts(std::span<const std::pair<int64_t, int64_t>> shifts) = 0;
    // Copy of the entries lower..<upper (clamped).
    virtual std::vector<uint64_t> offsets(int64_t lower, int64_t upper) const = 0;
    virtual void removeAll() = 0;
    // Makes room for at least `entries` entries at once, so that appends up
    // to that count need no growth. Does nothing when the room is there, and
    // changes nothing when it cannot grow (the next append that needs the
    // room reports it).
    virtual void reserve(int64_t entries) { (void)entries; }
    // Like reserve(), with the memory for the first `entries` entries already
    // touched: a worker calls it before an edit that will grow the storage to
    // about that count is applied, so that the thread applying it does not
    // fault in fresh pages. Does nothing when the room is there.
    virtual void prepareToGrow(int64_t entries) { (void)entries; }
    // How many operations changed entries already stored (everything but
    // appends at the end): a copy of the first n entries taken while this
    // stayed the same still holds. The disk tier, which is never copied
    // into another storage, does not count.
    virtual uint64_t rewriteCount() const { return 0; }

    // The description of the last growth failure, if any.
    virtual std::optional<std::string> growthFailure() const { return std::nullopt; }
    // False once a failed growth lost the stored entries.
    virtual bool isIntact() const { return true; }
    virtual bool isDiskBacked() const { return false; }
};

// The ranges that applyShifts() gives each running sum: calls fn(from, to, sum).
template <typename Fn>
void forEachShiftRun(std::span<const std::pair<int64_t, int64_t>> shifts, int64_t count, Fn&& fn) {
    int64_t sum = 0;
    for (size_t k = 0; k < shifts.size(); ++k) {
        sum += shifts[k].second;
        int64_t from = std::min(std::max<int64_t>(shifts[k].first, 0), count);
        int64_t to = count;
        if (k + 1 < shifts.size()) to = std::max(from, std::min(shifts[k + 1].first, count));
        if (from < to && sum != 0) fn(from, to, sum);
    }
}

}  // namespace tavrin::storage
