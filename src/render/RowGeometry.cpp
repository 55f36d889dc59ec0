/*
 * Plain arithmetic that turns scroll positions and text measures into sizes and into ranges of
 * rows, bytes and chunks. Nothing is kept between calls, so their order does not matter.
 * visibleRowRange yields row numbers, which lineForRow maps to document lines; byteWindow and
 * chunksToDraw narrow one long line horizontally. The ranges err on the wide side.
 */
#include "render/RowGeometry.h"

#include <algorithm>
#include <cmath>

#include "render/LineText.h"

namespace tavrin::render::RowGeometry {

namespace {

// Bounds are checked as doubles because casting a double outside the int64_t range is undefined.
// NaN and both infinities give 0.
int64_t clampedRow(double value, int64_t rowCount) {
    if (!std::isfinite(value)) return 0;
    if (value <= 0) return 0;
    if (value >= static_cast<double>(rowCount)) return rowCount;
    return static_cast<int64_t>(value);
}

}  // namespace

// With digit width 8, 1,234,567 lines take 7 digits: 7 × 8 + 16 = 72, or 86 with the fold column.
// 999 lines still reserve six digits, giving 64.
double gutterWidth(int64_t estimatedLineCount, double digitWidth, bool foldColumn) {
    uint64_t value = static_cast<uint64_t>(estimatedLineCount);
    int64_t digits = 1;
    while (value >= 10) {
        value /= 10;
        ++digits;
    }
    double width = static_cast<double>(std::max(kGutterDigitMin, digits)) * digitWidth + 16;
    if (foldColumn) width += kFoldColumnWidth;
    return width;
}

// With 20 px rows, a rectangle at y 1000 of height 100 meets rows 50 to 55; its height is 5 rows,
// so the pad is 10 and the result is [40, 65).
RowRange visibleRowRange(const DocRect& rect, double lineHeight, int64_t rowCount) {
    // Written as a negation so that NaN is rejected along with zero and negative heights.
    if (!(lineHeight > 0)) return {0, 0};
    const int64_t n = std::max<int64_t>(rowCount, 0);
    const int64_t a = clampedRow(std::floor(rect.minY() / lineHeight), n);
    const int64_t b = clampedRow(std::ceil(rect.maxY() / lineHeight), n);
    const int64_t h = clampedRow(std::ceil(rect.height / lineHeight), n);
    const int64_t pad = 2 * std::max<int64_t>(h, 1);
    const int64_t upper = std::min(std::max(a, b) + pad, n);
    const int64_t lower = std::max(std::min(a - pad, upper), int64_t{0});
    return {lower, upper};
}

// An empty document keeps the height of one row, and the width never drops below
// kMinimumDocumentWidth even in a narrower viewport.
DocSize documentSize(double viewportWidth, int64_t rowCount, double lineHeight, double gutterWidth,
                     double maxObservedLineWidth) {
    DocSize size;
    size.height = lineHeight * static_cast<double>(std::max<int64_t>(rowCount, 1));
    size.width = std::max(gutterWidth + maxObservedLineWidth + 16, viewportWidth);
    if (size.width <= kMinimumDocumentWidth) size.width = kMinimumDocumentWidth;
    return size;
}

std::optional<int64_t> lineForRow(int64_t row, const storage::LineProjection* projection) {
    if (projection) return projection->line(row);
    return row;
}

std::optional<int64_t> rowForLine(int64_t line, const storage::LineProjection* projection) {
    if (projection) return projection->visibleRow(line);
    return line;
}

ByteWindow byteWindow(uint64_t lineStart, uint64_t lineEnd, double visibleMinX, double visibleMaxX,
                      double textX, double digitWidth, double maxAdvance) {
    const double dw = std::max(digitWidth, 0.0001);
    const double left = std::max(visibleMinX - textX, 0.0);
    const double right = std::max(visibleMaxX - textX, left);
    ByteWindow window;
    // Dividing by the widest advance skips as few bytes as possible, so text at the left edge is
    // not missed.
    window.start = lineStart + static_cast<uint64_t>(std::floor(left / std::max(maxAdvance, dw)));
    window.start = std::max(window.start, lineStart);
    const double rightBytes = 4.0 * std::floor(right / std::max(0.25 * dw, 0.0001)) + 1024.0;
    // Visible widths are viewport-sized, so the reach is far below 2^63.
    const auto reach = static_cast<uint64_t>(std::min(rightBytes, 9.0e18));
    // Comparing with the remaining length avoids overflow in lineStart + reach. The start is not
    // capped, so a view beyond the line gives start >= end, which empty() reports.
    window.end = reach > lineEnd - std::min(lineEnd, lineStart) ? lineEnd : lineStart + reach;
    return window;
}

ChunkSpan chunksToDraw(uint64_t displayed, double visibleMinX, double visibleMaxX, double textX,
                       double digitWidth) {
    ChunkSpan span;
    if (displayed == 0 || !(digitWidth > 0)) return span;
    const double w = digitWidth;
    const double chunk = static_cast<double>(kChunkBytes);
    const double leftPx = std::max(std::max(visibleMinX - textX, 0.0) - chunk * w, 0.0);
    const auto firstByte = static_cast<uint64_t>(std::floor(leftPx / w));
    const double rightPx = std::max(visibleMaxX - textX, 0.0) + chunk * w;
    const auto lastByte = static_cast<uint64_t>(std::ceil(rightPx / w));
    // Rounds up: 10,000 bytes make chunks 0 to 2. The last index is inclusive.
    const uint64_t lastChunk = (displayed + kChunkBytes - 1) / kChunkBytes - 1;
    span.first = firstByte / kChunkBytes;
    span.last = std::min(lastByte / kChunkBytes, lastChunk);
    // Scrolled far past the line's end, first exceeds the last existing chunk and nothing is
    // drawn.
    span.empty = span.first > span.last;
    return span;
}

}  // namespace tavrin::render::RowGeometry
