#pragma once
// The one way background work reads a document: the bytes of a piece-table
// snapshot and the line starts of a line-index snapshot, as they were when
// the snapshots were taken. Search, filters, CSV engines, bookmarks and the
// renderer all read through this interface; DocumentSnapshot is the real
// one, and tests substitute small fakes.
//
// Offsets are whole-document byte offsets (unsigned 64-bit), lines are
// 0-based (signed 64-bit). A reader is immutable: any number of threads use
// it at once without locks.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "storage/LineIndexSnapshot.h"
#include "storage/PieceTableSnapshot.h"

namespace tavrin::storage {

class SnapshotReader {
public:
    virtual ~SnapshotReader() = default;

    // ---- Bytes ----
    virtual uint64_t totalLength() const = 0;
    // Content version of the bytes (the piece table's version; 0 for readers
    // that are not a document).
    virtual uint64_t version() const { return 0; }
    // Copies the bytes from `offset` into `out`; returns how many were read,
    // fewer than asked when the readable bytes end first (the end of the
    // document, or a file that shrank on disk).
    virtual size_t read(uint64_t offset, std::span<uint8_t> out) const = 0;
    // The byte at `offset`; none outside the readable bytes.
    virtual std::optional<uint8_t> byte(uint64_t offset) const;
    // The bytes of [start, end) clamped to the length, replacing `out`; an
    // empty or reversed range gives none. False when fewer could be read.
    bool read(uint64_t start, uint64_t end, std::vector<uint8_t>& out) const;
    std::vector<uint8_t> bytes(uint64_t start, uint64_t end) const;

    // ---- Lines (a reader without a line index has none) ----
    virtual int64_t lineCount() const { return 0; }
    // Starts of the lines [from, to); none when the index moved on since the
    // snapshot or a line is not known.
    virtual std::optional<std::vector<uint64_t>> lineStarts(int64_t from, int64_t to) const;
    virtual std::optional<uint64_t> lineStart(int64_t line) const;
    // Where a line ends with its terminator: the start of the next line; for
    // the last line the end of the indexed text once the index is complete
    // (the end of the loaded window of a slice); none while it is open.
    virtual std::optional<uint64_t> lineEnd(int64_t line) const;
    // The last line starting at or before `offset`; none past the end.
    virtual std::optional<int64_t> lineContaining(uint64_t offset) const;

    // ---- Freshness ----
    // False once the line index was rebuilt or folded its pending changes
    // after the snapshot: line starts read from then on may fail, and a
    // result built from them is stale.
    virtual bool isCurrent() const { return true; }
};

// A document's piece-table and line-index snapshots, taken together.
class DocumentSnapshot final : public SnapshotReader {
public:
    DocumentSnapshot() = default;
    DocumentSnapshot(PieceTableSnapshot pieces, LineIndexSnapshot lines)
        : pieces_(std::move(pieces)), lines_(std::move(lines)) {}
    // Bytes only (the CSV engines and tools read no line index).
    explicit DocumentSnapshot(PieceTableSnapshot pieces) : pieces_(std::move(pieces)) {}

    const PieceTableSnapshot& pieces() const { return pieces_; }
    const LineIndexSnapshot& lines() const { return lines_; }

    uint64_t totalLength() const override { return pieces_.totalLength; }
    uint64_t version() const override { return pieces_.version; }
    size_t read(uint64_t offset, std::span<uint8_t> out) const override;
    using SnapshotReader::read;
    std::optional<uint8_t> byte(uint64_t offset) const override { return pieces_.byte(offset); }

    int64_t lineCount() const override { return hasLines() ? lines_.lineCount() : 0; }
    std::optional<std::vector<uint64_t>> lineStarts(int64_t from, int64_t to) const override;
    std::optional<uint64_t> lineStart(int64_t line) const override;
    std::optional<uint64_t> lineEnd(int64_t line) const override;
    std::optional<int64_t> lineContaining(uint64_t offset) const override;
    bool isCurrent() const override {
        return !lines_.epochBox || lines_.epochBox->value.load() == lines_.epoch;
    }

private:
    bool hasLines() const { return lines_.storage != nullptr; }

    PieceTableSnapshot pieces_;
    LineIndexSnapshot lines_;
};

}  // namespace tavrin::storage
