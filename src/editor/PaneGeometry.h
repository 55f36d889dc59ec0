#pragma once
// What the text interaction asks of the pane that draws it: font metrics,
// rows and lines (wrap rows and hidden lines included), the gutter, line
// layouts for hit testing and caret positions, and the projections that hide
// lines. The renderer answers through an adapter of its own; tests use a
// monospace fake. Points are in the view's flipped coordinates (y grows
// downward, row 0 at y = 0). No Qt here.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "storage/ByteRange.h"
#include "storage/LineIndexSnapshot.h"
#include "storage/LineProjection.h"
#include "storage/PieceTableSnapshot.h"

namespace tavrin::search {
class FilterProjection;
}

namespace tavrin::editor {

struct ViewPoint {
    double x = 0;
    double y = 0;
    bool operator==(const ViewPoint&) const = default;
};

struct ViewRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const ViewRect&) const = default;
};

// One unwrapped line as laid out. Offsets are relative to the line's start;
// x is measured from the text area's left edge.
class LineGeometry {
public:
    virtual ~LineGeometry() = default;
    // The offset nearest to x (x below 0 taken as 0; the line's length when
    // x lies past its end).
    virtual uint64_t byteOffset(double atX) const = 0;
    virtual double xForByte(uint64_t byteOffset) const = 0;
};

// One line laid out in wrap rows. Offsets are relative to the line's start.
class WrappedLineGeometry {
public:
    virtual ~WrappedLineGeometry() = default;
    virtual size_t rowCount() const = 0;
    // The bytes of a row; the rows are contiguous and cover the line.
    virtual storage::ByteRange rowBytes(size_t row) const = 0;
    // The row holding an offset (the last row for the line's end).
    virtual size_t rowIndex(uint64_t forByteOffset) const = 0;
    // The offset nearest to x in a row, x from the text area's left edge
    // (the row's hanging indent included in x).
    virtual uint64_t byteOffset(size_t inRow, double atX) const = 0;
    // x of an offset in a row (clamped to the row), indent included.
    virtual double xPosition(uint64_t forByteOffset, size_t inRow) const = 0;
};

// A line past the lines the index has counted that the pane shows anyway,
// found from the text's end while the index builds: its estimated number and
// its bytes, [start, end) with the terminator and [start, contentEnd)
// without.
struct UncountedLine {
    int64_t line = 0;
    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t contentEnd = 0;
    bool operator==(const UncountedLine&) const = default;
};

struct PaneRowInfo {
    int64_t line = 0;
    int64_t rowInLine = 0;
    bool operator==(const PaneRowInfo&) const = default;
};

class PaneGeometry {
public:
    virtual ~PaneGeometry() = default;

    // Points per visual row, and the advance of a digit (the column width of
    // text that is not laid out).
    virtual double lineHeight() const = 0;
    virtual double digitWidth() const = 0;
    // Width of the gutter; text starts kTextInset points right of it.
    virtual double gutterWidth(const storage::LineIndexSnapshot& lines) const = 0;

    // Visual rows: wrap rows while wrapping, else the lines a projection
    // shows, else all lines.
    virtual int64_t rowCount(const storage::LineIndexSnapshot& lines) const = 0;
    // The document line a row shows; none out of range.
    virtual std::optional<int64_t> lineForRow(int64_t row) const = 0;
    // The line and the wrap row inside it; none out of range.
    virtual std::optional<PaneRowInfo> rowInfo(int64_t row) const = 0;
    // The first row of a line; none when a fold or a filter hides it.
    virtual std::optional<int64_t> firstRow(int64_t line) const = 0;

    // Wrapping is on and a wrap row map exists.
    virtual bool isWrapping() const = 0;
    // The wrapped layout of a line while wrapping; none for a line too long
    // to lay out or unknown to the snapshots.
    virtual std::shared_ptr<const WrappedLineGeometry> wrapLayout(
        int64_t line, const storage::LineIndexSnapshot& lines,
        const storage::PieceTableSnapshot& pieces) = 0;
    // The unwrapped layout of a line; none for a line too long to lay out.
    virtual std::shared_ptr<const LineGeometry> lineLayout(
        int64_t line, const storage::LineIndexSnapshot& lines,
        const storage::PieceTableSnapshot& pieces) = 0;

    // The pane's uncounted line numbered `line`, or the one holding an
    // offset, for these snapshots; none when the pane shows no such line
    // (a pane that finds none answers none).
    virtual std::optional<UncountedLine> uncountedLine(
        int64_t /*line*/, const storage::LineIndexSnapshot& /*lines*/,
        const storage::PieceTableSnapshot& /*pieces*/) const {
        return std::nullopt;
    }
    virtual std::optional<UncountedLine> uncountedLineAt(
        uint64_t /*offset*/, const storage::LineIndexSnapshot& /*lines*/,
        const storage::PieceTableSnapshot& /*pieces*/) const {
        return std::nullopt;
    }

    // Folds over the filter, when folds are installed.
    virtual const storage::LineProjection* foldProjection() const = 0;
    // The line filter's projection, when a filter is installed.
    virtual const search::FilterProjection* filterProjection() const = 0;

    virtual int64_t tabWidthColumns() const = 0;
    // Identifier of the pane's syntax language ("markdown", "swift", …).
    virtual std::optional<std::string> syntaxLanguageIdentifier() const = 0;

    // The projection motions consult: folds when installed, else the filter.
    const storage::LineProjection* projection() const;
};

}  // namespace tavrin::editor
