#pragma once
// The state of one frame, shared by the painter's files.

#include <QPainter>
#include <QPointF>
#include <QRectF>

#include "render/ui/ViewportRenderer.h"

namespace tavrin::render {

struct ViewportRenderer::Frame {
    QPainter& painter;
    DocumentSnapshots snapshots;
    DocRect visible;
    DocRect dirty;
    double gutterWidth = 0;
    double textX = 0;
    int64_t lineCount = 0;
    std::optional<int64_t> caretLine;

    const storage::LineIndexSnapshot& lines() const { return snapshots.lines; }
    const storage::PieceTableSnapshot& pieces() const { return snapshots.pieces; }
    // Document coordinates to the painter's (viewport-sized) coordinates.
    QRectF rect(double x, double y, double width, double height) const {
        return {x - visible.x, y - visible.y, width, height};
    }
    QPointF point(double x, double y) const { return {x - visible.x, y - visible.y}; }
};

}  // namespace tavrin::render
