/*
 * Turns presses, drags and releases at content points into selection changes, fills, column
 * resizes and requests to the host. pressGesture finds what lies under the point by trying the
 * targets in a fixed order, then either acts at once or prepares a drag, through drag_ or one of
 * three anchors. dragGesture reads that state on each move, releaseGesture completes fills and
 * block moves, and endDrag clears it. The hit tests share columnXOffsets, the right edges of the
 * columns counted from the end of the gutter, so they subtract gutterWidth before searching it.
 */
#include "csvui/CSVGridMouse.h"

#include <QTimer>

#include <algorithm>
#include <cmath>

#include "csvui/CSVGridView.h"

namespace tavrin::csvui {

// Maps a point over the frozen columns, which stay in place while the rest scrolls, back to where
// those columns lie in the content. With a scroll of 300, a gutter of 50 and a frozen edge at 120,
// x from 300 up to 470 is mapped: 400 becomes 100, which is 50 past the gutter. Any other x comes
// back unchanged.
double CSVGridMouse::frozenMappedX(double x) const {
    const QRectF v = grid_.visibleRect();
    if (grid_.frozenLeadingColumns() < 1 || grid_.columnWidths().empty() || v.x() <= 0) return x;
    const double frozenEdge = grid_.columnXOffsets()[static_cast<size_t>(
        std::min(grid_.frozenLeadingColumns(), grid_.columnCount()) - 1)];
    if (frozenEdge <= 0) return x;
    if (x >= v.x() && x < v.x() + frozenEdge + grid_.gutterWidth()) return x - v.x();
    return x;
}

// The column band sticks to the top of the visible area. Without it the header record serves as
// the strip, in two places: pinned at the visible top once the scroll passes one row height, and
// at the content's top while display row 0 is record 0.
bool CSVGridMouse::isInHeaderStrip(QPointF p) const {
    const QRectF v = grid_.visibleRect();
    if (grid_.showsColumnBand()) {
        const double bandTop = std::max(v.y(), 0.0);
        return p.y() >= bandTop && p.y() < bandTop + grid_.rowHeight();
    }
    if (!grid_.rows().headerRecordPresent()) return false;
    if (v.y() > grid_.rowHeight() && p.y() >= v.y() && p.y() < v.y() + grid_.rowHeight())
        return true;
    return p.y() >= 0 && p.y() < grid_.rowHeight() && grid_.rows().recordForDisplayRow(0) == 0;
}

// Gives the column under a header point and whether the point is in its sort zone, the last 24
// units before the right edge. For a right edge at 120, x = 97 is in the zone and x = 96 is not.
std::optional<std::pair<int64_t, bool>> CSVGridMouse::headerColumn(QPointF p) const {
    if (!isInHeaderStrip(p)) return std::nullopt;
    const double x = frozenMappedX(p.x()) - grid_.gutterWidth();
    if (x < 0) return std::nullopt;
    // The first right edge greater than x names the column, so a point exactly on an edge belongs
    // to the next column: with edges 100 and 200, x = 100 gives column 1. A column of zero width
    // is never hit.
    const auto it =
        std::upper_bound(grid_.columnXOffsets().begin(), grid_.columnXOffsets().end(), x);
    if (it == grid_.columnXOffsets().end()) return std::nullopt;
    return std::make_pair(static_cast<int64_t>(it - grid_.columnXOffsets().begin()), x > *it - 24);
}

// A border belongs to the column on its left. Points up to 4 units to either side count, and the
// leftmost match wins where columns are narrow. Hidden columns are passed over so that a drag
// can't resize one.
std::optional<int64_t> CSVGridMouse::columnResizeBorder(QPointF p) const {
    if (!isInHeaderStrip(p) || grid_.columnWidths().empty()) return std::nullopt;
    const double x = frozenMappedX(p.x()) - grid_.gutterWidth();
    if (x <= 0) return std::nullopt;
    for (int64_t c = 0; c < grid_.columnCount(); ++c) {
        if (grid_.hiddenColumns().count(c)) continue;
        if (std::abs(x - grid_.columnXOffsets()[static_cast<size_t>(c)]) <= 4) return c;
    }
    return std::nullopt;
}

std::optional<QRectF> CSVGridMouse::addColumnButtonRect() const {
    if (!grid_.isEditable() || !grid_.host().addsColumns() || !grid_.rows().recordIndex() ||
        grid_.columnWidths().empty())
        return std::nullopt;
    // No rows yet and an unfinished index means the table may still turn out to have some, so the
    // slot waits.
    if (grid_.rows().rowCount() == 0 && !grid_.rows().recordIndex()->isComplete())
        return std::nullopt;
    const QRectF v = grid_.visibleRect();
    double y = std::max(v.y(), 0.0);
    if (grid_.rows().headerRecordPresent()) y = (v.y() > grid_.rowHeight()) ? v.y() : 0;
    return QRectF(grid_.gutterWidth() + grid_.columnXOffsets().back(), y,
                  grid_.addColumnSlotWidth(), grid_.rowHeight());
}

// Returns a record number in row, not a display row; callers that need the display row convert it
// with displayRowForRecord.
std::optional<GridCell> CSVGridMouse::cellAt(QPointF p) const {
    if (!grid_.rows().recordIndex() || grid_.rows().displayRowCount() < 1) return std::nullopt;
    const int64_t d =
        static_cast<int64_t>(std::floor((p.y() - grid_.topInset()) / grid_.rowHeight()));
    if (d < 0) return std::nullopt;
    const auto record = grid_.rows().recordForDisplayRow(d);
    if (!record) return std::nullopt;
    const double x = frozenMappedX(p.x()) - grid_.gutterWidth();
    if (x < 0) return std::nullopt;
    const auto it =
        std::upper_bound(grid_.columnXOffsets().begin(), grid_.columnXOffsets().end(), x);
    if (it != grid_.columnXOffsets().end())
        return GridCell{*record, static_cast<int64_t>(it - grid_.columnXOffsets().begin())};
    const double last = grid_.columnXOffsets().empty() ? 0 : grid_.columnXOffsets().back();
    // The add-column slot counts as a cell one past the last column, so callers can receive a col
    // equal to columnCount(), which is no valid index into the column arrays.
    if (grid_.showsAddColumnSlot() && x < last + grid_.addColumnSlotWidth())
        return GridCell{*record, grid_.columnCount()};
    return std::nullopt;
}

// The handle is widened by 7 units on every side to make it easier to grab.
std::optional<QRectF> CSVGridMouse::fillHandleHitRect() const {
    const auto handle = grid_.fillHandleRect();
    if (!handle) return std::nullopt;
    return handle->adjusted(-7, -7, 7, 7);
}

// Unlike cellAt, a point past the last edge gives the last column, so a drag beyond the table
// keeps its end there. Left of the columns, or without columns, there is no result and the caller
// decides.
std::optional<int64_t> CSVGridMouse::columnForDrag(double x) const {
    x -= grid_.gutterWidth();
    if (x < 0 || grid_.columnWidths().empty()) return std::nullopt;
    const auto it =
        std::upper_bound(grid_.columnXOffsets().begin(), grid_.columnXOffsets().end(), x);
    if (it == grid_.columnXOffsets().end()) return grid_.columnCount() - 1;
    return static_cast<int64_t>(it - grid_.columnXOffsets().begin());
}

// Gives the boundary nearest to x, as the index of the column the block would go before;
// columnCount() means after the last. With edges 100 and 200, x = 130 past the gutter gives 1 and
// x = 160 gives 2.
int64_t CSVGridMouse::columnDropBoundary(double x) const {
    x -= grid_.gutterWidth();
    if (x <= 0 || grid_.columnWidths().empty()) return 0;
    const auto it =
        std::upper_bound(grid_.columnXOffsets().begin(), grid_.columnXOffsets().end(), x);
    if (it == grid_.columnXOffsets().end()) return grid_.columnCount();
    const int64_t c = static_cast<int64_t>(it - grid_.columnXOffsets().begin());
    return (x - grid_.colX(c) < *it - x) ? c : c + 1;
}

// Rounds to the nearest line between rows: with rows 20 high, 29 below the inset gives 1 and 31
// gives 2. The upper limit leaves out the extra rows, so nothing can be dropped below them.
int64_t CSVGridMouse::rowDropBoundary(double y) const {
    const double raw = std::round((y - grid_.topInset()) / grid_.rowHeight());
    return std::clamp<int64_t>(static_cast<int64_t>(raw), 0,
                               grid_.rows().displayRowCount() - grid_.rows().extraRowCount());
}

// The double-click widens its reach with the selection: every column of a selected range that
// holds this one, every column not hidden when the selected rows run from the first to the last
// apart from the extra rows, otherwise this column alone.
void CSVGridMouse::autosizeForBorderDoubleClick(int64_t column) {
    if (grid_.selection().selectedColumnRange() &&
        grid_.selection().selectedColumnRange()->contains(column)) {
        for (int64_t c = grid_.selection().selectedColumnRange()->lo;
             c <= grid_.selection().selectedColumnRange()->hi; ++c)
            grid_.autosizeColumn(c);
    } else if (grid_.selection().selectedDisplayRowRange() &&
               grid_.selection().selectedDisplayRowRange()->lo == 0 &&
               grid_.selection().selectedDisplayRowRange()->hi >=
                   grid_.rows().displayRowCount() - grid_.rows().extraRowCount() - 1 &&
               grid_.rows().recordIndex()) {
        for (int64_t c = 0; c < grid_.columnCount(); ++c)
            if (!grid_.hiddenColumns().count(c)) grid_.autosizeColumn(c);
    } else {
        grid_.autosizeColumn(column);
    }
}

std::optional<QRectF> CSVGridMouse::postFillButtonRect() const {
    const auto& context = grid_.clipboard().postFillContext();
    if (!context) return std::nullopt;
    const auto target = grid_.rectForDisplayRows(context->target.rows, context->target.cols);
    if (!target) return std::nullopt;
    return QRectF(target->right() + 4, target->bottom() + 4, 17, 17);
}

// The order of the tests decides what overlapping targets do. The post-fill button and the fill
// handle lie over cells and so come first, and the resize border must precede the header because
// it overlaps the sort zone. Editing ends before any test, since the branches below may change the
// selection or the table.
void CSVGridMouse::pressGesture(QPointF p, bool shift, bool doubleClick) {
    grid_.selection().stopFollowingTableEnd();
    grid_.endEditing(true);
    grid_.setFocus(Qt::MouseFocusReason);
    const QRectF v = grid_.visibleRect();
    if (const auto button = postFillButtonRect();
        button && button->adjusted(-3, -3, 3, 3).contains(p)) {
        grid_.clipboard().showPostFillMenu(*button);
        return;
    }
    // A press anywhere but on the button ends the offer to adjust the last fill, and the redraw
    // follows the dropped context.
    if (grid_.clipboard().postFillContext()) {
        grid_.clipboard().forgetPostFill();
        grid_.redraw();
    }
    if (const auto hit = fillHandleHitRect(); hit && hit->contains(p)) {
        if (const auto source = grid_.selection().fillSource()) {
            if (doubleClick)
                grid_.clipboard().autoExtentFillDown(source->rows, source->cols,
                                                     csv::FillMode::automatic());
            else
                startFillDrag(*source);
            return;
        }
    }
    if (const auto border = columnResizeBorder(p)) {
        if (doubleClick) {
            autosizeForBorderDoubleClick(*border);
        } else {
            // The start position and width are kept so that each move computes the width afresh
            // from the press, without adding up small steps.
            drag_ = ActiveDrag{};
            drag_.kind = ActiveDrag::Kind::resizeColumn;
            drag_.col = *border;
            drag_.startX = p.x();
            drag_.startWidth = grid_.columnWidths()[static_cast<size_t>(*border)];
        }
        return;
    }
    if (const auto add = addColumnButtonRect(); add && add->contains(p)) {
        grid_.host().addColumn();
        return;
    }
    if (const auto header = headerColumn(p)) {
        const auto [c, inSortZone] = *header;
        if (inSortZone) {
            grid_.host().sortByHeader(c);
            return;
        }
        // Must come before the move test below: the first click of a double-click leaves the
        // column selected, so the second press would otherwise start a move. Record 0 is the
        // header record.
        if (doubleClick && grid_.isEditable() && grid_.rows().headerRecordPresent()) {
            grid_.beginEditing(GridCell{0, c});
            return;
        }
        if (shift && grid_.selection().extendColumnRangeTo(c)) return;
        // A press inside the selected block prepares a move and leaves the selection alone. If no
        // drag follows, no drop boundary is set and the release moves nothing.
        if (grid_.selection().selectedColumnRange() &&
            grid_.selection().selectedColumnRange()->contains(c) && grid_.isEditable() && !shift) {
            drag_ = ActiveDrag{};
            drag_.kind = ActiveDrag::Kind::moveColumns;
            drag_.sourceCols = *grid_.selection().selectedColumnRange();
            return;
        }
        grid_.selection().setSelectedCell(std::nullopt);
        grid_.selection().setSelectedDisplayRowRange(std::nullopt);
        grid_.selection().setSelectedColumn(c);
        grid_.selection().anchorColumn(c);
        headerDragAnchorColumn_ = c;
        grid_.selection().setSelectedColumnRange(ClosedRange{c, c});
        return;
    }
    // The gutter stays at the left of the visible area, so the test is relative to the scroll
    // position. Its corner beside the header strip selects all data rows.
    if (p.x() - std::max(v.x(), 0.0) < grid_.gutterWidth() && grid_.rows().displayRowCount() >= 1) {
        const double bandTop = std::max(v.y(), 0.0);
        if (grid_.showsColumnBand()) {
            if (p.y() >= bandTop && p.y() < bandTop + grid_.rowHeight()) {
                grid_.selection().selectAllDataRows();
                return;
            }
        } else if (grid_.rows().hasHeaderRow() && v.y() > grid_.rowHeight() && p.y() >= v.y() &&
                   p.y() < v.y() + grid_.rowHeight()) {
            grid_.selection().selectAllDataRows();
            return;
        }
        const int64_t raw =
            static_cast<int64_t>(std::floor((p.y() - grid_.topInset()) / grid_.rowHeight()));
        // Compares the unclamped row, so only a press on the add row itself adds one. A press
        // further down is clamped to the last display row below.
        if (grid_.isEditable() && !grid_.rows().visibleRows() && grid_.rows().indexComplete() &&
            grid_.host().addsRows() && raw == grid_.rows().displayRowCount() - 1) {
            grid_.host().addRow();
            return;
        }
        int64_t d = std::min(grid_.rows().displayRowCount() - 1, raw);
        if (grid_.rows().headerRecordPresent() && d <= 0) {
            grid_.selection().selectAllDataRows();
            return;
        }
        d = std::max<int64_t>(d, 0);
        const auto record = grid_.rows().recordForDisplayRow(d);
        if (shift && record && grid_.selection().extendRowRangeTo(d, *record)) return;
        // Rows can be dragged only while visibleRows is unset, because the release passes display
        // rows on as record numbers. Once the index is complete, a range that reaches the last
        // display row isn't movable either.
        if (grid_.selection().selectedDisplayRowRange() &&
            grid_.selection().selectedDisplayRowRange()->contains(d) && grid_.isEditable() &&
            !shift && !grid_.rows().visibleRows() &&
            (!grid_.rows().indexComplete() || grid_.selection().selectedDisplayRowRange()->hi <
                                                  grid_.rows().displayRowCount() - 1)) {
            drag_ = ActiveDrag{};
            drag_.kind = ActiveDrag::Kind::moveRows;
            drag_.sourceRows = *grid_.selection().selectedDisplayRowRange();
            return;
        }
        if (record) {
            grid_.selection().setSelectedCell(GridCell{*record, 0});
            grid_.selection().anchorRow(d);
            gutterDragAnchorDisplayRow_ = d;
            grid_.selection().setSelectedDisplayRowRange(ClosedRange{d, d});
        }
        return;
    }
    const auto cell = cellAt(p);
    if (!cell) return;
    const auto d = grid_.rows().displayRowForRecord(cell->row);
    if (shift && d && grid_.selection().extendCellRangeTo(GridCell{*d, cell->col})) return;
    grid_.selection().setSelectedCell(*cell);
    if (d) {
        // Anchors hold display rows while the selected cell holds a record, because a drag spans
        // rows as they are shown. Mixing the two selects wrong rows whenever the numbers differ.
        grid_.selection().anchorCell(GridCell{*d, cell->col});
        cellDragAnchor_ = GridCell{*d, cell->col};
    }
    if (doubleClick) grid_.beginEditing(*cell, p.x());
}

void CSVGridMouse::dragGesture(QPointF p) {
    // The inner max keeps the upper bound at 0 for an empty grid; std::clamp must not get an upper
    // bound below the lower one.
    const int64_t d = std::clamp<int64_t>(
        static_cast<int64_t>(std::floor((p.y() - grid_.topInset()) / grid_.rowHeight())), 0,
        std::max<int64_t>(grid_.rows().displayRowCount() - 1, 0));
    int64_t c = 0;
    if (const auto col = columnForDrag(p.x()))
        c = *col;
    else if (p.x() >= grid_.gutterWidth())
        c = std::max<int64_t>(grid_.columnCount() - 1, 0);
    switch (drag_.kind) {
        case ActiveDrag::Kind::fill:
            grid_.clipboard().updateFillDrag(CellRect{drag_.sourceRows, drag_.sourceCols}, d, c);
            return;
        case ActiveDrag::Kind::moveColumns:
            moveDropBoundary_ = columnDropBoundary(p.x());
            grid_.redraw();
            return;
        case ActiveDrag::Kind::moveRows:
            moveDropBoundary_ = rowDropBoundary(p.y());
            grid_.redraw();
            return;
        case ActiveDrag::Kind::resizeColumn:
            // Never narrower than 24: a column 100 wide, grabbed at 400 and dragged to 310, would
            // be 10 and becomes 24.
            grid_.setColumnWidth(drag_.col,
                                 std::max(24.0, drag_.startWidth + p.x() - drag_.startX));
            return;
        case ActiveDrag::Kind::none:
            break;
    }
    // Reached only when no drag kind is active. The press that set the anchor decides whether
    // rows, columns or cells are extended, and min and max keep the range ordered when the pointer
    // goes back past the anchor.
    if (gutterDragAnchorDisplayRow_) {
        const int64_t a = *gutterDragAnchorDisplayRow_;
        grid_.selection().setSelectedDisplayRowRange(ClosedRange{std::min(a, d), std::max(a, d)});
    } else if (headerDragAnchorColumn_) {
        if (const auto col = columnForDrag(p.x())) {
            const int64_t a = *headerDragAnchorColumn_;
            grid_.selection().setSelectedColumnRange(
                ClosedRange{std::min(a, *col), std::max(a, *col)});
        }
    } else if (cellDragAnchor_) {
        const GridCell a = *cellDragAnchor_;
        grid_.selection().setSelectedCellRange(CellRect{{std::min(a.row, d), std::max(a.row, d)},
                                                        {std::min(a.col, c), std::max(a.col, c)}});
    }
}

void CSVGridMouse::releaseGesture(bool alt) {
    // The timer would otherwise go on scrolling after the button is up.
    if (autoscrollTimer_) autoscrollTimer_->stop();
    switch (drag_.kind) {
        case ActiveDrag::Kind::fill:
            grid_.clipboard().finishFillDrag(CellRect{drag_.sourceRows, drag_.sourceCols}, alt);
            break;
        case ActiveDrag::Kind::moveColumns: {
            const ClosedRange source = drag_.sourceCols;
            // Dropping a block on its own edges or inside itself changes nothing, so the host
            // isn't asked. For columns 2 to 4, boundaries 2 to 5 are ignored, while 1 and 6 are
            // real moves.
            if (moveDropBoundary_ &&
                (*moveDropBoundary_ < source.lo || *moveDropBoundary_ > source.hi + 1))
                grid_.host().moveColumns(source, *moveDropBoundary_);
            moveDropBoundary_.reset();
            grid_.redraw();
            break;
        }
        case ActiveDrag::Kind::moveRows: {
            const ClosedRange source = drag_.sourceRows;
            if (moveDropBoundary_ &&
                (*moveDropBoundary_ < source.lo || *moveDropBoundary_ > source.hi + 1)) {
                std::vector<int64_t> records;
                for (int64_t r = source.lo; r <= source.hi; ++r) records.push_back(r);
                grid_.host().moveRows(records, *moveDropBoundary_);
            }
            moveDropBoundary_.reset();
            grid_.redraw();
            break;
        }
        default:
            break;
    }
    endDrag();
}

void CSVGridMouse::startFillDrag(CellRect source) {
    drag_ = ActiveDrag{};
    drag_.kind = ActiveDrag::Kind::fill;
    drag_.sourceRows = source.rows;
    drag_.sourceCols = source.cols;
    grid_.clipboard().startFillDrag(source);
}

// Ends a drag without its result: a fill is cancelled instead of finished, and a pending move
// loses its boundary without reaching the host.
void CSVGridMouse::cancelDrag() {
    if (autoscrollTimer_) autoscrollTimer_->stop();
    if (drag_.kind == ActiveDrag::Kind::fill) grid_.clipboard().cancelFillDrag();
    if (moveDropBoundary_) {
        moveDropBoundary_.reset();
        grid_.redraw();
    }
    endDrag();
}

void CSVGridMouse::endDrag() {
    drag_ = ActiveDrag{};
    gutterDragAnchorDisplayRow_.reset();
    headerDragAnchorColumn_.reset();
    cellDragAnchor_.reset();
}

// While a drag holds the pointer outside the viewport the grid scrolls
// towards it on a timer of its own.
void CSVGridMouse::autoscrollFor(QPointF viewportPoint) {
    const QRectF area(0, 0, grid_.viewport()->width(), grid_.viewport()->height());
    if (area.contains(viewportPoint)) {
        if (autoscrollTimer_) autoscrollTimer_->stop();
        return;
    }
    // Stored on every call, so a running timer follows the latest pointer position.
    lastDragPoint_ = viewportPoint;
    if (!autoscrollTimer_) {
        // Created once, owned by the grid and reused for later drags. The callback uses this
        // object, which must therefore live as long as the timer can fire.
        autoscrollTimer_ = new QTimer(&grid_);
        autoscrollTimer_->setInterval(30);
        QObject::connect(autoscrollTimer_, &QTimer::timeout, &grid_, [this] {
            const QRectF r(0, 0, grid_.viewport()->width(), grid_.viewport()->height());
            double dx = 0, dy = 0;
            if (lastDragPoint_.x() < r.left()) dx = lastDragPoint_.x() - r.left();
            if (lastDragPoint_.x() > r.right()) dx = lastDragPoint_.x() - r.right();
            if (lastDragPoint_.y() < r.top()) dy = lastDragPoint_.y() - r.top();
            if (lastDragPoint_.y() > r.bottom()) dy = lastDragPoint_.y() - r.bottom();
            if (dx == 0 && dy == 0) return;
            // The step equals the distance past the edge, so 20 units below the viewport scrolls
            // 20 per tick and pulling further scrolls faster. The drag is then repeated with the
            // new scroll offset, since the content under a resting pointer has changed.
            grid_.scrollTo(grid_.visibleRect().topLeft() + QPointF(dx, dy));
            dragGesture(lastDragPoint_ + grid_.visibleRect().topLeft());
        });
    }
    // Starting an active QTimer restarts its interval, so frequent pointer moves would keep
    // putting off the tick.
    if (!autoscrollTimer_->isActive()) autoscrollTimer_->start();
}

// Offers the full header name only where the header shows something different from it. The header
// record may have fewer fields than the table has columns, hence the size check.
std::optional<QString> CSVGridMouse::headerToolTip(QPointF contentPoint) {
    if (!grid_.rows().headerRecordPresent()) return std::nullopt;
    const auto hit = headerColumn(contentPoint);
    if (!hit) return std::nullopt;
    const auto header = grid_.rows().cells(0);
    if (!header || hit->first >= header->size()) return std::nullopt;
    const QString& name = (*header)[hit->first];
    if (name.isEmpty() || grid_.rows().headerDisplayText(hit->first) == name) return std::nullopt;
    return name;
}

}  // namespace tavrin::csvui
