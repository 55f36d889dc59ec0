#pragma once
// The grid's mouse: hit tests of the header strip, gutter, cells, column
// borders, add-column button and fill handle; presses, Shift-extension and
// double clicks; selection, move, resize and fill drags, and scrolling
// towards a drag that leaves the view. The view's mouse events forward the
// press, drag and release here. Points are in content coordinates (viewport
// point + origin) unless said otherwise.

#include <QPointF>
#include <QRectF>
#include <QString>

#include <cstdint>
#include <optional>
#include <utility>

#include "csvui/GridCell.h"

class QTimer;

namespace tavrin::csvui {

class CSVGridView;

class CSVGridMouse {
public:
    // The drag under way, from the press to the release.
    struct ActiveDrag {
        enum class Kind { fill, moveColumns, moveRows, resizeColumn, none };
        Kind kind = Kind::none;
        ClosedRange sourceRows;  // fill: display rows; moveRows: display rows
        ClosedRange sourceCols;  // fill, moveColumns
        int64_t col = 0;         // resizeColumn
        double startX = 0;
        double startWidth = 0;
    };

    explicit CSVGridMouse(CSVGridView& grid) : grid_(grid) {}
    CSVGridMouse(const CSVGridMouse&) = delete;
    CSVGridMouse& operator=(const CSVGridMouse&) = delete;

    // ---- Hit tests ----
    bool isInHeaderStrip(QPointF p) const;
    std::optional<std::pair<int64_t, bool>> headerColumn(QPointF p) const;  // column, sort zone
    std::optional<int64_t> columnResizeBorder(QPointF p) const;
    std::optional<QRectF> addColumnButtonRect() const;
    std::optional<GridCell> cellAt(QPointF p) const;
    std::optional<QRectF> fillHandleHitRect() const;
    std::optional<int64_t> columnForDrag(double x) const;
    int64_t columnDropBoundary(double x) const;
    int64_t rowDropBoundary(double y) const;
    std::optional<QRectF> postFillButtonRect() const;
    // The full header name under a content point, when it is drawn elided.
    std::optional<QString> headerToolTip(QPointF contentPoint);

    // ---- Gestures ----
    // The press, drag and release of the mouse events, callable directly.
    void pressGesture(QPointF p, bool shift, bool doubleClick);
    void dragGesture(QPointF p);
    void releaseGesture(bool alt);
    // A double click on a column border: autosizes the selected columns
    // (all of them with every row selected) or that column.
    void autosizeForBorderDoubleClick(int64_t column);
    // While a drag holds the pointer outside the viewport (at a viewport
    // point) the grid scrolls towards it on a timer.
    void autoscrollFor(QPointF viewportPoint);

    // Ends the drag under way without its effect (a fill's preview goes).
    void cancelDrag();

    // ---- Drag state (drawn by the painter) ----
    ActiveDrag::Kind dragKind() const { return drag_.kind; }
    // Where a row or column move would drop its block.
    const std::optional<int64_t>& moveDropBoundary() const { return moveDropBoundary_; }

private:
    // A content x as the hit tests see it: inside the frozen columns (once
    // the view leaves the left edge) it is mapped to the columns drawn there.
    double frozenMappedX(double x) const;
    // A press on the fill handle: the drag of the fill from `source`.
    void startFillDrag(CellRect source);
    // The drag and the anchors it extends from are over.
    void endDrag();

    CSVGridView& grid_;
    ActiveDrag drag_;
    std::optional<int64_t> moveDropBoundary_;
    std::optional<int64_t> gutterDragAnchorDisplayRow_;
    std::optional<int64_t> headerDragAnchorColumn_;
    std::optional<GridCell> cellDragAnchor_;
    QTimer* autoscrollTimer_ = nullptr;
    QPointF lastDragPoint_;
};

}  // namespace tavrin::csvui
