#pragma once
// A reader's copy of a line index: the shared base storage, its count when
// the copy was made, the pending deltas and the build's progress. Read on any
// thread without the index's lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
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

// Shared by an index and all its snapshots; raised whenever stored entries
// change meaning (restart, fold, direct splice).
struct LineIndexEpochBox {
    std::atomic<uint64_t> value{0};
};

struct LineIndexSnapshot {
    std::shared_ptr<LineOffsetStorage> storage;
    int64_t baseCount = 0;
    std::vector<IndexDelta> deltas;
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
    // Starts of lines lower..<upper, or absent when the index moved on since
    // the snapshot or a line is not known.
    std::optional<std::vector<uint64_t>> lineStarts(LineRange lines) const;
    // Build progress in document offsets.
    uint64_t bytesScanned() const;
    uint64_t bufferLength() const;

private:
    int64_t byteDeltaSum() const;
    uint64_t shiftedBase(uint64_t baseOffset, const IndexDelta* except) const;
};

}  // namespace tavrin::storage
