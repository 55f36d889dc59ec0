#pragma once
// The painter of wrapped rows: with soft wrapping on, a visual row is one
// wrap row of one line. It walks the lines covering the frame's rows, paints
// per line what spans all its rows (severity tint, current line, marker
// matching) and per row the rest, labels the gutter itself (the number on a
// line's first row, a dimmed U+21AA on the others) and records the exact
// band of (line, row within line) it walked, which row mapping and the
// minimap reuse. Main thread only.

#include <cstddef>
#include <cstdint>

#include "render/RowGeometry.h"
#include "render/WrapRowMap.h"

namespace tavrin::render {

class GutterPainter;
class RowPainter;
class TailLineFinder;
class ViewportRenderer;
struct RenderFrame;

class WrappedRowPainter {
public:
    WrappedRowPainter(ViewportRenderer& renderer, RowPainter& rows, GutterPainter& gutter,
                      TailLineFinder& tailLines);
    WrappedRowPainter(const WrappedRowPainter&) = delete;
    WrappedRowPainter& operator=(const WrappedRowPainter&) = delete;

    // Paints the wrapped rows of `padded` the frame's dirty rectangle meets
    // and their gutter; the padded range reaches two view heights beyond the
    // rows painted.
    void drawRows(RenderFrame& frame, RowRange padded);

private:
    struct WrappedLine;
    // (visible line, row within it) that the frame's first row shows.
    WrapRowMap::Position frameStart(RenderFrame& frame, RowRange rows, RowRange padded);
    // (visible line, row within it) of a frame's first row counted up from
    // the last line, whose last row is the last row of the document.
    WrapRowMap::Position startFromEnd(RenderFrame& frame, int64_t firstRow);
    // Rows of a visible line as laid out (1 for a line too long to wrap).
    int64_t rowsOf(RenderFrame& frame, int64_t visibleLine);
    void drawRow(RenderFrame& frame, WrappedLine& wrapped, size_t k, double y);
    void drawCaret(RenderFrame& frame, WrappedLine& wrapped, size_t k, uint64_t head, double y);
    void drawSecondaryCarets(RenderFrame& frame, WrappedLine& wrapped, size_t k, double y);
    void drawMarkedText(RenderFrame& frame, WrappedLine& wrapped, size_t k, double y);
    void drawInvisibles(RenderFrame& frame, WrappedLine& wrapped, size_t k, double y);

    ViewportRenderer& renderer_;
    RowPainter& rows_;
    GutterPainter& gutter_;
    TailLineFinder& tailLines_;
};

}  // namespace tavrin::render
