#pragma once
// The painter of the gutter: its background and separator, and per row the
// line number, the severity stripe, change marks, bookmark dots and fold
// triangles; for wrapped rows, the labels the wrapped painter collects.
// Reads the renderer's state through its public members; main thread only.

#include <QColor>
#include <QString>

#include <vector>

#include "render/RowGeometry.h"

namespace tavrin::render {

class ViewportRenderer;
struct RenderFrame;

class GutterPainter {
public:
    // A label of a wrapped row: the line's number on its first row, a mark
    // (drawn dimmed) on the others, right-aligned unless `left`.
    struct WrappedLabel {
        double y;
        QString text;
        bool mark;
        bool left;
    };

    explicit GutterPainter(ViewportRenderer& renderer);
    GutterPainter(const GutterPainter&) = delete;
    GutterPainter& operator=(const GutterPainter&) = delete;

    // The gutter of the unwrapped rows of `rows`.
    void draw(RenderFrame& frame, RowRange rows);
    // The gutter of a wrapped frame, over everything drawn before it.
    void drawWrapped(RenderFrame& frame, const std::vector<WrappedLabel>& labels);
    void drawBackground(RenderFrame& frame);

private:
    void drawNumbers(RenderFrame& frame, RowRange rows, const QColor& color);

    ViewportRenderer& renderer_;
};

}  // namespace tavrin::render
