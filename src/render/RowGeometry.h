#pragma once
// The geometry of a text pane in 64-bit document coordinates: rows of a
// fixed height, the rows a rectangle touches, the gutter width, the size of
// the scrollable document and the visible byte window of a line. Pure; no Qt.

#include <cstdint>
#include <optional>

#include "storage/LineProjection.h"

namespace tavrin::render {

// A rectangle in document coordinates (y grows downwards).
struct DocRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    double minX() const { return x; }
    double minY() const { return y; }
    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
    bool operator==(const DocRect&) const = default;
};

struct DocSize {
    double width = 0;
    double height = 0;
    bool operator==(const DocSize&) const = default;
};

// Half-open range of rows.
struct RowRange {
    int64_t lower = 0;
    int64_t upper = 0;
    bool empty() const { return lower >= upper; }
    bool operator==(const RowRange&) const = default;
};

// A visual row's document line and its row within the line (0 unwrapped).
struct RowInfo {
    int64_t line = 0;
    int64_t rowInLine = 0;
    bool operator==(const RowInfo&) const = default;
};

namespace RowGeometry {

inline constexpr double kGutterPadding = 8;
inline constexpr int64_t kGutterDigitMin = 6;
inline constexpr double kFoldColumnWidth = 14;
inline constexpr double kTextInset = 8;  // text starts this far right of the gutter
inline constexpr double kMinimumDocumentWidth = 800;

// max(6, digits of the estimated line count) × digit width + 16, plus the
// fold column when there is one.
double gutterWidth(int64_t estimatedLineCount, double digitWidth, bool foldColumn);

// Rows to draw for a rectangle: those it meets, padded by two of its
// heights on each side, within 0...rowCount.
RowRange visibleRowRange(const DocRect& rect, double lineHeight, int64_t rowCount);

// Size of the scrollable document of an unwrapped pane.
DocSize documentSize(double viewportWidth, int64_t rowCount, double lineHeight, double gutterWidth,
                     double maxObservedLineWidth);

// Row ↔ line through the projection in force (folds over the filter, else
// the filter, else none). Without a projection the row is the line and no
// range check is made.
std::optional<int64_t> lineForRow(int64_t row, const storage::LineProjection* projection);
std::optional<int64_t> rowForLine(int64_t line, const storage::LineProjection* projection);

// The bytes of a line that can show between visibleMinX and visibleMaxX
// when text starts at textX: errs wide on the right (four times the bytes
// that fit at a quarter digit width, plus 1,024).
struct ByteWindow {
    uint64_t start = 0;
    uint64_t end = 0;
    bool empty() const { return start >= end; }
};
ByteWindow byteWindow(uint64_t lineStart, uint64_t lineEnd, double visibleMinX, double visibleMaxX,
                      double textX, double digitWidth, double maxAdvance);

// First and last chunk of kChunkBytes bytes to draw for a line of
// `displayed` bytes: those in view, plus one beyond each edge.
struct ChunkSpan {
    uint64_t first = 0;
    uint64_t last = 0;
    bool empty = true;
};
ChunkSpan chunksToDraw(uint64_t displayed, double visibleMinX, double visibleMaxX, double textX,
                       double digitWidth);

}  // namespace RowGeometry

}  // namespace tavrin::render
