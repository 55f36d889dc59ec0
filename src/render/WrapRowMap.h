#pragma once
// How many visual rows each visible line takes when soft wrapping is on,
// estimated from byte counts (a line of n bytes at c columns takes
// ceil(n / c) rows) without laying anything out, so that a document of
// millions of lines can be sized and scrolled at once. One checkpoint per
// block of 4,096 lines; a query walks at most one block. Immutable after
// construction: built on any thread, read on the main thread. No Qt.

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "storage/LineIndexSnapshot.h"
#include "storage/LineProjection.h"
#include "storage/PieceTableSnapshot.h"

namespace tavrin::render {

// The byte length (terminator included) of each visible line. Implementations
// read only immutable data and may be called from any thread.
class LineLengths {
public:
    virtual ~LineLengths() = default;
    virtual uint64_t length(int64_t visibleLine) const = 0;
    // Lengths of visible lines first..<first + count into `out`, the same
    // values as one call each (implementations read them in bulk).
    virtual void lengths(int64_t first, int64_t count, uint64_t* out) const;
};

// Lengths from a function of the visible line index.
class FunctionLineLengths final : public LineLengths {
public:
    explicit FunctionLineLengths(std::function<uint64_t(int64_t)> lengthForLine)
        : lengthForLine_(std::move(lengthForLine)) {}
    uint64_t length(int64_t visibleLine) const override { return lengthForLine_(visibleLine); }

private:
    std::function<uint64_t(int64_t)> lengthForLine_;
};

// The renderer's lengths: visible line → document line through a captured
// projection (null for none; it must be immutable, see captureProjection),
// then the distance to the next line's start in the captured line-index
// snapshot. A line without a next start ends at the buffer length of a
// finished index, else at the document's length.
class VisibleLineLengths final : public LineLengths {
public:
    VisibleLineLengths(std::shared_ptr<const storage::LineProjection> projection,
                       storage::LineIndexSnapshot lines, storage::PieceTableSnapshot pieces);
    uint64_t length(int64_t visibleLine) const override;
    void lengths(int64_t first, int64_t count, uint64_t* out) const override;

    const std::shared_ptr<const storage::LineProjection>& projection() const { return projection_; }
    const storage::LineIndexSnapshot& lines() const { return lines_; }
    const storage::PieceTableSnapshot& pieces() const { return pieces_; }

private:
    uint64_t documentLineLength(int64_t line) const;
    // Lengths of document lines a..<b in one read of their starts.
    void documentLineLengths(int64_t a, int64_t b, uint64_t* out) const;

    std::shared_ptr<const storage::LineProjection> projection_;
    storage::LineIndexSnapshot lines_;
    storage::PieceTableSnapshot pieces_;
    int64_t lineCount_ = 0;
};

class WrapRowMap {
public:
    static constexpr int64_t kBlockLines = 4'096;
    // The renderer counts lines longer than this as one row.
    static constexpr uint64_t kDisableBytes = 65'536;

    struct Position {
        int64_t visibleLine = 0;
        int64_t rowInLine = 0;
        bool operator==(const Position&) const = default;
    };

    WrapRowMap(int64_t lineCount, int64_t wrapColumns, uint64_t disableBytes,
               std::shared_ptr<const LineLengths> lengthForLine);
    WrapRowMap(int64_t lineCount, int64_t wrapColumns, uint64_t disableBytes,
               std::function<uint64_t(int64_t)> lengthForLine);

    // The map after an edit inside visible line `visibleLine` that kept the
    // line count: the same map with that line's block recounted with new
    // lengths and every later checkpoint moved by the difference.
    static std::shared_ptr<const WrapRowMap> adjusted(const WrapRowMap& map, int64_t visibleLine,
                                                      std::shared_ptr<const LineLengths> lengths);

    int64_t lineCount() const { return lineCount_; }
    int64_t wrapColumns() const { return wrapColumns_; }
    uint64_t disableBytes() const { return disableBytes_; }
    int64_t totalRows() const { return totalRows_; }
    const std::vector<int64_t>& cumulativeRows() const { return cumulativeRows_; }
    const std::shared_ptr<const LineLengths>& lengthForLine() const { return lengths_; }

    // Estimated rows of a line of `length` bytes.
    int64_t rowsForLength(uint64_t length) const;
    // Estimated rows of a visible line (1 at or past lineCount).
    int64_t estimatedRows(int64_t visibleLine) const;
    // (visible line, row within it) of a visual row; rows past the end give
    // the last row of the last line.
    Position line(int64_t forRow) const;
    // The first visual row of a visible line; lineCount gives totalRows.
    int64_t rowStart(int64_t forLine) const;
    // line(forRow:) of many rows in ascending order, reading each block once.
    std::vector<Position> lines(const std::vector<int64_t>& forAscendingRows) const;

private:
    WrapRowMap() = default;
    // Rows of the lines of block b, counted from their lengths.
    int64_t blockRows(int64_t block, const LineLengths& lengths) const;
    void blockLengths(int64_t block, std::vector<uint64_t>& out) const;

    int64_t lineCount_ = 0;
    int64_t wrapColumns_ = 1;
    uint64_t disableBytes_ = kDisableBytes;
    int64_t totalRows_ = 1;
    std::vector<int64_t> cumulativeRows_;
    std::shared_ptr<const LineLengths> lengths_;
};

}  // namespace tavrin::render
