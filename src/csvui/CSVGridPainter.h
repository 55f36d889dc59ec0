#pragma once
// Drawing the grid. Every pass paints the rows that intersect the visible
// rectangle (through the row cache), then the overlays that stay put while
// the grid scrolls: the pinned header, the column band and the frozen
// columns, the fill preview and its badge, the post-fill button, the fill
// handle and the drop marks of a move. Content y coordinates can pass 2^31;
// everything is converted to viewport coordinates (small numbers) before it
// reaches the painter.

#include <QRectF>

#include <optional>

class QPainter;
class QRegion;

namespace tavrin::csvui {

class CSVGridView;

class CSVGridPainter {
public:
    // Paints the dirty part of the grid's viewport; answers where it drew
    // the fill preview's badge (viewport coordinates), if it did.
    static std::optional<QRectF> paint(CSVGridView& grid, QPainter& painter, const QRegion& dirty);

private:
    // One pass: its palette, fonts and the table's state read once.
    class Pass;
};

}  // namespace tavrin::csvui
