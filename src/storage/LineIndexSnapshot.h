#pragma once
// A reader's copy of a line index: the shared base storage, its count when
// the copy was made, the pending deltas and the build's progress. Read on any
// thread without the index's lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "storage/ByteRange.h"
#include "storage/LineOffsetStorage.h"

namespace tavrin::storage {

// One edit in base coordinates (offsets and lines of the text that the base
// storage describes, before any pending delta).
struct IndexDelta {
    int64_t baseLine = 0;
    uint64_t baseByteStart = 0;
    uint64_t bytesRemoved = 0;
    int64_t lineCountChange = 0;
    int64_t byteOffsetDelta = 0;
    std::vector<uint64_t> insertedLineBaseStarts;

    bool operator==(const IndexDelta&) const = default;
};

// The pending deltas of an index, sorted by base line, with the sums readers
// need. A list is shared read-only by the index and every snapshot taken
// from it: taking a snapshot copies a reference, not the deltas. The index
// changes its list only while no snapshot shares it (it copies it first
// otherwise) and seals it before sharing it again.
class IndexDeltaList {
public:
    IndexDeltaList() = default;
    IndexDeltaList(const IndexDeltaList& other);
    IndexDeltaList(IndexDeltaList&& other) noexcept = default;
    IndexDeltaList& operator=(const IndexDeltaList& other);
    IndexDeltaList& operator=(IndexDeltaList&& other) noexcept;
    ~IndexDeltaList() { release(); }
    // A sealed list of these deltas (sorted by base line, as the index keeps
    // them).
    IndexDeltaList(std::vector<IndexDelta> deltas);  // NOLINT(google-explicit-constructor)

    size_t size() const { return data_ ? data_->deltas.size() : 0; }
    bool empty() const { return size() == 0; }
    const IndexDelta& operator[](size_t i) const { return data_->deltas[i]; }
    std::vector<IndexDelta>::const_iterator begin() const { return items().begin(); }
    std::vector<IndexDelta>::const_iterator end() const { return items().end(); }
    const std::vector<IndexDelta>& items() const;

    // Sums over all deltas.
    int64_t lineCountChange() const { return data_ ? data_->lineChange : 0; }
    int64_t byteOffsetDelta() const { return data_ ? data_->byteDelta : 0; }
    // No delta changes the line count or inserts starts.
    bool onlyShifts() const { return !data_ || data_->onlyShifts; }

    // A base offset moved by every delta that starts before it, other than
    // `except`; clamped at 0.
    uint64_t shiftedBase(uint64_t baseOffset, const IndexDelta* except) const;
    // Where line n lies under the deltas: inside a delta's added lines
    // (`added` points at that delta, `k` is the inserted start), or the base
    // line n - (line-count change of the deltas before it).
    struct LinePlace {
        const IndexDelta* added = nullptr;
        int64_t k = 0;
        int64_t baseLine = 0;
    };
    LinePlace place(int64_t n) const;

    // The index's side: changes done in place while the list is not shared
    // (a shared list is copied first), then seal() before sharing again.
    std::vector<IndexDelta>& mutableItems();
    void seal();
    void clear() { release(); }
    // Whether a snapshot shares the current list.
    bool isShared() const;

private:
    struct Data {
        std::vector<IndexDelta> deltas;
        bool sealed = false;
        int64_t lineChange = 0;
        int64_t byteDelta = 0;
        bool onlyShifts = true;
        // Document lines ascend with the deltas' order: place() can search.
        bool placesAscend = true;
        // Per delta: its document line (base line + the line-count change of
        // the deltas before it) and that change.
        std::vector<int64_t> documentLine;
        std::vector<int64_t> changeBefore;
        // Base byte starts ascending, with the byte delta of the deltas
        // before each in that order (one more entry: the total).
        std::vector<uint64_t> starts;
        std::vector<int64_t> byteDeltaBefore;
        // Lists holding this data. A list lowers the count with release
        // order when it lets go (after every read through it); the index
        // changes the data in place only after an acquire load finds its own
        // list the only holder, so the last reader's reads happen before the
        // change.
        std::atomic<int64_t> holders{1};
    };
    // Lets go of the data (the count first, then the reference).
    void release();
    std::shared_ptr<Data> data_;
};

// Shared by an index and all its snapshots; raised whenever stored entries
// change meaning (restart, fold, direct splice).
struct LineIndexEpochBox {
    std::atomic<uint64_t> value{0};
};

struct LineIndexSnapshot {
    std::shared_ptr<LineOffsetStorage> storage;
    int64_t baseCount = 0;
    IndexDeltaList deltas;
    uint64_t baseBytesScanned = 0;
    uint64_t baseBufferLength = 0;
    bool isComplete = false;
    int64_t estimatedLineCount = 1;
    uint64_t windowStart = 0;
    uint64_t epoch = 0;
    std::shared_ptr<LineIndexEpochBox> epochBox;
    // Set when the build stopped before the end of its region because the
    // bytes could no longer be read (the file was truncated or lost on
    // disk): why. The build is over; the lines found so far stay readable.
    std::optional<std::string> buildFailure;

    // baseCount plus the line-count change of every pending delta.
    int64_t lineCount() const;
    // Document offset where line n starts, or absent.
    std::optional<uint64_t> lineStart(int64_t n) const;
    // Where line n ends (the start of the next line; for the last line the
    // buffer length once complete), or absent.
    std::optional<uint64_t> lineEnd(int64_t n) const;
    // The last line whose start is at or before a document offset.
    std::optional<int64_t> line(uint64_t containing) const;
    // line() of each offset, the storage read under one lock for them all;
    // absent where line() is.
    std::optional<std::vector<int64_t>> lines(std::span<const uint64_t> containing) const;
    // Starts of lines lower..<upper, or absent when the index moved on since
    // the snapshot or a line is not known.
    std::optional<std::vector<uint64_t>> lineStarts(LineRange lines) const;
    // Build progress in document offsets.
    uint64_t bytesScanned() const;
    uint64_t bufferLength() const;

private:
    template <typename Base>
    std::optional<uint64_t> lineStartVia(int64_t n, const Base& base) const;
    template <typename Base>
    int64_t lineVia(uint64_t containing, int64_t count, uint64_t first, const Base& base) const;
};

}  // namespace tavrin::storage
