// The grid's mouse: hit tests of the header strip, gutter, cells, column
// borders, add-column button and fill handle; presses, Shift-extension,
// double clicks; selection, move and resize drags; the resize cursor.
// Points are in content coordinates (viewport point + origin).

#include <QFontMetricsF>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QTimer>
#include <QToolTip>

#include <algorithm>
#include <cmath>

#include "csvui/CSVGridView.h"

namespace tavrin::csvui {

// The origin changes with scrolling, so a kept viewport point must be converted again after every
// scroll; the autoscroll timer does so before it continues a drag.
QPointF CSVGridView::contentPoint(QPointF viewportPoint) const {
    return viewportPoint + QPointF(originX_, originY_);
}

// Undoes the horizontal scroll for points over the gutter or the frozen columns, which stay at the
// left of the viewport. With v.x() 500, a gutter of 50 and frozen columns 120 wide, x 560 becomes
// 60, so a caller that subtracts the gutter finds 10, inside column 0. From 670 on, x is returned
// unchanged. A point over the gutter maps below gutterWidth_, which callers see as a negative x.
double CSVGridView::frozenMappedX(double x) const {
    const QRectF v = visibleRect();
    if (frozenLeadingColumns < 1 || columnWidths_.empty() || v.x() <= 0) return x;
    // Each offset is the right edge of its column, measured from the end of the gutter. The min
    // keeps the index valid when more columns are frozen than exist.
    const double frozenEdge =
        columnXOffsets_[static_cast<size_t>(std::min(frozenLeadingColumns, columnCount()) - 1)];
    if (frozenEdge <= 0) return x;
    if (x >= v.x() && x < v.x() + frozenEdge + gutterWidth_) return x - v.x();
    return x;
}

bool CSVGridView::isInHeaderStrip(QPointF p) const {
    const QRectF v = visibleRect();
    if (showsColumnBand()) {
        const double bandTop = std::max(v.y(), 0.0);
        return p.y() >= bandTop && p.y() < bandTop + rowHeight_;
    }
    if (!headerRecordPresent()) return false;
    // Once the grid has scrolled by more than one row height, the frozen header also takes hits at
    // the top of the visible area.
    if (freezeHeader && v.y() > rowHeight_ && p.y() >= v.y() && p.y() < v.y() + rowHeight_)
        return true;
    // The header's own place counts only while display row 0 really shows record 0.
    return p.y() >= 0 && p.y() < rowHeight_ && recordForDisplayRow(0) == 0;
}

// Gives the column under the point and whether the point lies in the last 24 units before its
// right edge, which pressGesture treats as the sort zone. With right edges 100 and 220, x 150 is
// column 1 outside the zone and x 200 is column 1 inside it. An x exactly on an edge belongs to
// the column on its right, because upper_bound looks for a strictly greater offset.
std::optional<std::pair<int64_t, bool>> CSVGridView::headerColumn(QPointF p) const {
    if (!isInHeaderStrip(p)) return std::nullopt;
    const double x = frozenMappedX(p.x()) - gutterWidth_;
    if (x < 0) return std::nullopt;
    const auto it = std::upper_bound(columnXOffsets_.begin(), columnXOffsets_.end(), x);
    if (it == columnXOffsets_.end()) return std::nullopt;
    return std::make_pair(static_cast<int64_t>(it - columnXOffsets_.begin()), x > *it - 24);
}

// Finds the column whose right edge lies within 4 units of the point on either side. The scan runs
// from the left, so between two very close edges the left one wins. Hidden columns are passed over
// and can't be resized from here.
std::optional<int64_t> CSVGridView::columnResizeBorder(QPointF p) const {
    if (!isInHeaderStrip(p) || columnWidths_.empty()) return std::nullopt;
    const double x = frozenMappedX(p.x()) - gutterWidth_;
    if (x <= 0) return std::nullopt;
    for (int64_t c = 0; c < columnCount(); ++c) {
        if (hiddenColumns_.count(c)) continue;
        if (std::abs(x - columnXOffsets_[static_cast<size_t>(c)]) <= 4) return c;
    }
    return std::nullopt;
}

std::optional<QRectF> CSVGridView::addColumnButtonRect() const {
    if (!isEditable || !onAddColumn || !recordIndex || columnWidths_.empty()) return std::nullopt;
    // An empty table offers the button only once the index is complete; until then zero rows may
    // just mean that none has been read yet.
    if (rowCount() == 0 && !recordIndex->isComplete()) return std::nullopt;
    const QRectF v = visibleRect();
    double y = std::max(v.y(), 0.0);
    // When there is a header record the button sits on that row. It scrolls away with the row
    // until the frozen header takes over, under the same condition as in isInHeaderStrip.
    if (headerRecordPresent()) y = (freezeHeader && v.y() > rowHeight_) ? v.y() : 0;
    return QRectF(gutterWidth_ + columnXOffsets_.back(), y, addColumnSlotWidth(), rowHeight_);
}

// Returns a record number, not a display row, paired with the column. Callers that need the
// position on screen convert it back with displayRowForRecord.
std::optional<GridCell> CSVGridView::cellAt(QPointF p) const {
    if (!recordIndex || displayRowCount() < 1) return std::nullopt;
    // The floor matters above the first row: with an inset of 24 and rows of 20, y 20 gives -0.2,
    // which floors to -1 and is rejected, while a plain cast would make it row 0.
    const int64_t d = static_cast<int64_t>(std::floor((p.y() - topInset()) / rowHeight_));
    if (d < 0) return std::nullopt;
    const auto record = recordForDisplayRow(d);
    if (!record) return std::nullopt;
    const double x = frozenMappedX(p.x()) - gutterWidth_;
    if (x < 0) return std::nullopt;
    const auto it = std::upper_bound(columnXOffsets_.begin(), columnXOffsets_.end(), x);
    if (it != columnXOffsets_.end())
        return GridCell{*record, static_cast<int64_t>(it - columnXOffsets_.begin())};
    const double last = columnXOffsets_.empty() ? 0 : columnXOffsets_.back();
    // A point in the slot right of the last column yields a column equal to columnCount(), one
    // past the end. beginEditing accepts that column while the slot is shown.
    if (showsAddColumnSlot() && x < last + addColumnSlotWidth())
        return GridCell{*record, columnCount()};
    return std::nullopt;
}

std::optional<QRectF> CSVGridView::fillHandleHitRect() const {
    const auto handle = fillHandleRect();
    if (!handle) return std::nullopt;
    // The handle takes presses up to 7 units outside its drawn edges. It therefore overlaps
    // neighbouring cells, and pressGesture has to test it before them.
    return handle->adjusted(-7, -7, 7, 7);
}

// Unlike headerColumn, this clamps to the last column when x is past the right end, so a drag can
// overshoot. It yields nothing only left of the columns or when there are none.
std::optional<int64_t> CSVGridView::columnForDrag(double x) const {
    x -= gutterWidth_;
    if (x < 0 || columnWidths_.empty()) return std::nullopt;
    const auto it = std::upper_bound(columnXOffsets_.begin(), columnXOffsets_.end(), x);
    if (it == columnXOffsets_.end()) return columnCount() - 1;
    return static_cast<int64_t>(it - columnXOffsets_.begin());
}

// Returns a gap between columns, from 0 before the first to columnCount() after the last. The
// nearer edge wins: in a column from 100 to 220, x 150 gives the gap before it and x 170 the gap
// after it. The exact middle, 160, counts as after.
int64_t CSVGridView::columnDropBoundary(double x) const {
    x -= gutterWidth_;
    if (x <= 0 || columnWidths_.empty()) return 0;
    const auto it = std::upper_bound(columnXOffsets_.begin(), columnXOffsets_.end(), x);
    if (it == columnXOffsets_.end()) return columnCount();
    const int64_t c = static_cast<int64_t>(it - columnXOffsets_.begin());
    return (x - colX(c) < *it - x) ? c : c + 1;
}

// Rounding picks the nearest gap between rows: with rows of 20 and no inset, y 29 gives gap 1 and
// y 31 gives gap 2. The upper limit keeps a drop from landing beyond the extra rows at the end.
int64_t CSVGridView::rowDropBoundary(double y) const {
    const double raw = std::round((y - topInset()) / rowHeight_);
    return std::clamp<int64_t>(static_cast<int64_t>(raw), 0, displayRowCount() - extraRowCount());
}

// The result is in display rows. A selected range already is, while a single selected cell holds a
// record number and is converted first. The add row can't be a source; when there is no add row,
// -1 stands in and matches no record.
std::optional<CellRect> CSVGridView::fillSource() const {
    if (selectedCellRange_) return selectedCellRange_;
    if (selectedCell_ && selectedCell_->row != addRowRecord().value_or(-1))
        if (const auto d = displayRowForRecord(selectedCell_->row))
            return CellRect{{*d, *d}, {selectedCell_->col, selectedCell_->col}};
    return std::nullopt;
}

// A double click on the border of a selected column fits the whole selected range. If all data
// rows are selected it fits every column that isn't hidden, and otherwise just the one column.
void CSVGridView::autosizeForBorderDoubleClick(int64_t column) {
    if (selectedColumnRange_ && selectedColumnRange_->contains(column)) {
        for (int64_t c = selectedColumnRange_->lo; c <= selectedColumnRange_->hi; ++c)
            autosizeColumn(c);
    } else if (selectedDisplayRowRange_ && selectedDisplayRowRange_->lo == 0 &&
               selectedDisplayRowRange_->hi >= displayRowCount() - extraRowCount() - 1 &&
               recordIndex) {
        for (int64_t c = 0; c < columnCount(); ++c)
            if (!hiddenColumns_.count(c)) autosizeColumn(c);
    } else {
        autosizeColumn(column);
    }
}

std::optional<QRectF> CSVGridView::postFillButtonRect() const {
    if (!clipboard_->postFillContext) return std::nullopt;
    const auto target = rectForDisplayRows(clipboard_->postFillContext->target.rows,
                                           clipboard_->postFillContext->target.cols);
    if (!target) return std::nullopt;
    // The button is a square of 17 units, set 4 units off the lower right corner of the filled
    // range.
    return QRectF(target->right() + 4, target->bottom() + 4, 17, 17);
}

void CSVGridView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mousePressEvent(event);
        return;
    }
    pressGesture(contentPoint(event->position()), event->modifiers().testFlag(Qt::ShiftModifier),
                 false);
}

// Qt delivers the second press of a double click here instead of to mousePressEvent. The first
// press and its release have already run as an ordinary gesture, so the cell or column is usually
// selected by now.
void CSVGridView::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mouseDoubleClickEvent(event);
        return;
    }
    pressGesture(contentPoint(event->position()), event->modifiers().testFlag(Qt::ShiftModifier),
                 true);
}

// Tries the targets in a fixed order and stops at the first that takes the press: post-fill
// button, fill handle, column border, add-column button, header, gutter, cells. Small targets come
// before the larger areas they overlap. A press either acts at once or leaves behind an activeDrag
// or a drag anchor, which dragGesture follows and releaseGesture clears.
void CSVGridView::pressGesture(QPointF p, bool shift, bool doubleClick) {
    followingEnd_.reset();
    // Typed text is committed before anything else, so it goes to the cell it was typed in and not
    // to the newly pressed one.
    endEditing(true);
    setFocus(Qt::MouseFocusReason);
    const QRectF v = visibleRect();
    // This must come before the context is dropped below, because the button's rectangle is
    // computed from that context.
    if (const auto button = postFillButtonRect();
        button && button->adjusted(-3, -3, 3, 3).contains(p)) {
        clipboard_->showPostFillMenu(*button);
        return;
    }
    // A press anywhere else dismisses the post-fill button but still goes on to its own target.
    if (clipboard_->postFillContext) {
        clipboard_->postFillContext.reset();
        redraw();
    }
    // If the handle is hit but there is nothing to fill from, the press falls through to the
    // targets below.
    if (const auto hit = fillHandleHitRect(); hit && hit->contains(p)) {
        if (const auto source = fillSource()) {
            if (doubleClick)
                clipboard_->autoExtentFillDown(source->rows, source->cols,
                                               csv::FillMode::automatic());
            else
                clipboard_->startFillDrag(*source);
            return;
        }
    }
    // Borders are tested before the header because the 4 units left of an edge also lie in that
    // column's sort zone. The other way round, a press there would sort instead of resize.
    if (const auto border = columnResizeBorder(p)) {
        if (doubleClick) {
            autosizeForBorderDoubleClick(*border);
        } else {
            activeDrag = ActiveDrag{};
            activeDrag.kind = ActiveDrag::Kind::resizeColumn;
            activeDrag.col = *border;
            // The start position and width are kept so that each move computes the width from the
            // whole distance travelled, without adding up small steps.
            activeDrag.startX = p.x();
            activeDrag.startWidth = columnWidths_[static_cast<size_t>(*border)];
        }
        return;
    }
    if (const auto add = addColumnButtonRect(); add && add->contains(p)) {
        if (onAddColumn) onAddColumn();
        return;
    }
    if (const auto header = headerColumn(p)) {
        const auto [c, inSortZone] = *header;
        // The sort zone takes double clicks too, so they never open the header editor from there.
        if (inSortZone) {
            if (onHeaderClick) onHeaderClick(c);
            return;
        }
        // The header names are the cells of record 0, hence the row 0 given to the editor.
        if (doubleClick && isEditable && headerRecordPresent()) {
            beginEditing(GridCell{0, c});
            return;
        }
        // Extends from the remembered anchor and leaves the anchor alone, so a further Shift-click
        // pivots on the same column. With anchor 5, a Shift-click on 2 selects 2 to 5, and one on
        // 7 then selects 5 to 7.
        if (shift && selection_->columnSelectionAnchor) {
            const int64_t a = *selection_->columnSelectionAnchor;
            selection_->setSelectedCell(std::nullopt);
            selection_->setSelectedDisplayRowRange(std::nullopt);
            selection_->setSelectedColumn(a);
            selection_->setSelectedColumnRange(ClosedRange{std::min(a, c), std::max(a, c)});
            return;
        }
        // Pressing a column that is already selected starts a move instead of selecting it anew.
        // In a read-only grid the press simply selects.
        if (selectedColumnRange_ && selectedColumnRange_->contains(c) && isEditable && !shift) {
            activeDrag = ActiveDrag{};
            activeDrag.kind = ActiveDrag::Kind::moveColumns;
            activeDrag.sourceCols = *selectedColumnRange_;
            return;
        }
        selection_->setSelectedCell(std::nullopt);
        selection_->setSelectedDisplayRowRange(std::nullopt);
        selection_->setSelectedColumn(c);
        // Two anchors are set because they live for different times: this one stays for later
        // Shift-clicks, while headerDragAnchorColumn_ lasts until the button is released.
        selection_->columnSelectionAnchor = c;
        headerDragAnchorColumn_ = c;
        selection_->setSelectedColumnRange(ClosedRange{c, c});
        return;
    }
    // The gutter stays at the left of the viewport, so its test uses the distance from the visible
    // edge and not the content x.
    if (p.x() - std::max(v.x(), 0.0) < gutterWidth_ && displayRowCount() >= 1) {
        const double bandTop = std::max(v.y(), 0.0);
        // The corner where the gutter meets the column band, or the frozen header, selects all
        // data rows.
        if (showsColumnBand()) {
            if (p.y() >= bandTop && p.y() < bandTop + rowHeight_) {
                selection_->selectAllDataRows();
                return;
            }
        } else if (freezeHeader && hasHeaderRow && v.y() > rowHeight_ && p.y() >= v.y() &&
                   p.y() < v.y() + rowHeight_) {
            selection_->selectAllDataRows();
            return;
        }
        // Not clamped yet: a press on the last display row must be told apart from one below it,
        // since only the former adds a row.
        const int64_t raw = static_cast<int64_t>(std::floor((p.y() - topInset()) / rowHeight_));
        if (isEditable && !visibleRows_ && indexComplete() && onAddRow &&
            raw == displayRowCount() - 1) {
            onAddRow();
            return;
        }
        // A press below the last row counts as one on it: with 10 display rows, a raw row of 14
        // becomes 9.
        int64_t d = std::min(displayRowCount() - 1, raw);
        // The gutter beside the header record selects all data rows, like the corner does.
        if (headerRecordPresent() && d <= 0) {
            selection_->selectAllDataRows();
            return;
        }
        d = std::max<int64_t>(d, 0);
        const auto record = recordForDisplayRow(d);
        if (shift && selection_->rowSelectionAnchor && record) {
            const int64_t a = *selection_->rowSelectionAnchor;
            selection_->setSelectedCell(GridCell{*record, 0});
            selection_->setSelectedDisplayRowRange(ClosedRange{std::min(a, d), std::max(a, d)});
            return;
        }
        // A press on a selected row starts a move, but not while visibleRows_ is set, and not when
        // a finished index puts the end of the selection on the last display row, the one that
        // adds a row.
        if (selectedDisplayRowRange_ && selectedDisplayRowRange_->contains(d) && isEditable &&
            !shift && !visibleRows_ &&
            (!indexComplete() || selectedDisplayRowRange_->hi < displayRowCount() - 1)) {
            activeDrag = ActiveDrag{};
            activeDrag.kind = ActiveDrag::Kind::moveRows;
            activeDrag.sourceRows = *selectedDisplayRowRange_;
            return;
        }
        if (record) {
            selection_->setSelectedCell(GridCell{*record, 0});
            selection_->rowSelectionAnchor = d;
            gutterDragAnchorDisplayRow_ = d;
            selection_->setSelectedDisplayRowRange(ClosedRange{d, d});
        }
        return;
    }
    const auto cell = cellAt(p);
    if (!cell) return;
    const auto d = displayRowForRecord(cell->row);
    if (shift && selection_->cellSelectionAnchor && d) {
        const GridCell a = *selection_->cellSelectionAnchor;
        selection_->setSelectedCellRange(
            CellRect{{std::min(a.row, *d), std::max(a.row, *d)},
                     {std::min(a.col, cell->col), std::max(a.col, cell->col)}});
        return;
    }
    selection_->setSelectedCell(*cell);
    if (d) {
        // The anchors use the row of a GridCell for the display row, unlike the selected cell,
        // whose row is a record number. Ranges are built from display rows, so the two must not be
        // mixed.
        selection_->cellSelectionAnchor = GridCell{*d, cell->col};
        cellDragAnchor_ = GridCell{*d, cell->col};
    }
    // The content x goes along so that the editor can put its cursor where the click was.
    if (doubleClick) beginEditing(*cell, p.x());
}

void CSVGridView::mouseMoveEvent(QMouseEvent* event) {
    const QPointF p = contentPoint(event->position());
    if (!(event->buttons() & Qt::LeftButton)) {
        // With no left button held, a move only updates the cursor, which shows where a press
        // would start a resize.
        viewport()->setCursor(columnResizeBorder(p) ? Qt::SplitHCursor : Qt::ArrowCursor);
        return;
    }
    dragGesture(p);
    autoscrollFor(event->position());
}

// Called for mouse moves and again by the autoscroll timer, so the point may lie far outside the
// grid. Row and column are therefore clamped: with 10 display rows the row stays within 0 to 9,
// and an empty grid gives 0.
void CSVGridView::dragGesture(QPointF p) {
    const int64_t d =
        std::clamp<int64_t>(static_cast<int64_t>(std::floor((p.y() - topInset()) / rowHeight_)), 0,
                            std::max<int64_t>(displayRowCount() - 1, 0));
    int64_t c = 0;
    if (const auto col = columnForDrag(p.x()))
        c = *col;
    else if (p.x() >= gutterWidth_)
        c = std::max<int64_t>(columnCount() - 1, 0);
    switch (activeDrag.kind) {
        case ActiveDrag::Kind::fill:
            clipboard_->updateFillDrag(d, c);
            return;
        case ActiveDrag::Kind::moveColumns:
            moveDropBoundary = columnDropBoundary(p.x());
            redraw();
            return;
        case ActiveDrag::Kind::moveRows:
            moveDropBoundary = rowDropBoundary(p.y());
            redraw();
            return;
        case ActiveDrag::Kind::resizeColumn:
            // The width never drops below 24: a column of 100 grabbed at x 300 and dragged to 210
            // would come to 10 and is set to 24.
            setColumnWidth(activeDrag.col,
                           std::max(24.0, activeDrag.startWidth + p.x() - activeDrag.startX));
            return;
        case ActiveDrag::Kind::none:
            break;
    }
    // With no activeDrag the gesture is a selection drag. A press sets at most one of the three
    // anchors, and the range runs from it to the pointer in either direction.
    if (gutterDragAnchorDisplayRow_) {
        const int64_t a = *gutterDragAnchorDisplayRow_;
        selection_->setSelectedDisplayRowRange(ClosedRange{std::min(a, d), std::max(a, d)});
    } else if (headerDragAnchorColumn_) {
        // Over the gutter there is no column, and the last range stays as it was.
        if (const auto col = columnForDrag(p.x())) {
            const int64_t a = *headerDragAnchorColumn_;
            selection_->setSelectedColumnRange(ClosedRange{std::min(a, *col), std::max(a, *col)});
        }
    } else if (cellDragAnchor_) {
        const GridCell a = *cellDragAnchor_;
        selection_->setSelectedCellRange(CellRect{{std::min(a.row, d), std::max(a.row, d)},
                                                  {std::min(a.col, c), std::max(a.col, c)}});
    }
}

void CSVGridView::mouseReleaseEvent(QMouseEvent* event) {
    releaseGesture(event->modifiers().testFlag(Qt::AltModifier));
    QAbstractScrollArea::mouseReleaseEvent(event);
}

void CSVGridView::releaseGesture(bool alt) {
    // Stopped first, or the grid would go on scrolling after the button is up.
    if (autoscrollTimer_) autoscrollTimer_->stop();
    switch (activeDrag.kind) {
        case ActiveDrag::Kind::fill:
            clipboard_->finishFillDrag(alt);
            break;
        case ActiveDrag::Kind::moveColumns: {
            const ClosedRange source = activeDrag.sourceCols;
            // Dropping a block on its own edges or inside itself changes nothing, so no move is
            // reported. For columns 2 to 4 the gaps 2, 3, 4 and 5 are ignored; gap 1 or 6 moves
            // them.
            if (moveDropBoundary &&
                (*moveDropBoundary < source.lo || *moveDropBoundary > source.hi + 1) &&
                onMoveColumns)
                onMoveColumns(source, *moveDropBoundary);
            moveDropBoundary.reset();
            redraw();
            break;
        }
        case ActiveDrag::Kind::moveRows: {
            const ClosedRange source = activeDrag.sourceRows;
            if (moveDropBoundary &&
                (*moveDropBoundary < source.lo || *moveDropBoundary > source.hi + 1) &&
                onMoveRows) {
                // The display rows are passed on as record numbers. pressGesture starts a row move
                // only while visibleRows_ is unset.
                std::vector<int64_t> records;
                for (int64_t r = source.lo; r <= source.hi; ++r) records.push_back(r);
                onMoveRows(records, *moveDropBoundary);
            }
            moveDropBoundary.reset();
            redraw();
            break;
        }
        default:
            break;
    }
    // All drag state ends here, whatever the gesture was, so the next press starts from nothing.
    // The anchors for Shift-clicks live in selection_ and remain.
    activeDrag = ActiveDrag{};
    gutterDragAnchorDisplayRow_.reset();
    headerDragAnchorColumn_.reset();
    cellDragAnchor_.reset();
}

void CSVGridView::leaveEvent(QEvent* event) {
    viewport()->unsetCursor();
    QAbstractScrollArea::leaveEvent(event);
}

// While a drag holds the pointer outside the viewport the grid scrolls
// towards it on a timer of its own.
void CSVGridView::autoscrollFor(QPointF viewportPoint) {
    const QRectF area(0, 0, viewport()->width(), viewport()->height());
    if (area.contains(viewportPoint)) {
        if (autoscrollTimer_) autoscrollTimer_->stop();
        return;
    }
    // Kept for the timer, which has to work from the last known position while the mouse is still
    // and sends no events.
    lastDragPoint_ = viewportPoint;
    if (!autoscrollTimer_) {
        autoscrollTimer_ = new QTimer(this);
        autoscrollTimer_->setInterval(30);
        connect(autoscrollTimer_, &QTimer::timeout, this, [this] {
            const QRectF r(0, 0, viewport()->width(), viewport()->height());
            // The step equals the distance outside the viewport, so pulling further scrolls
            // faster: 15 units past the right edge asks for 15 units every 30 ms, about 500 a
            // second.
            double dx = 0, dy = 0;
            if (lastDragPoint_.x() < r.left()) dx = lastDragPoint_.x() - r.left();
            if (lastDragPoint_.x() > r.right()) dx = lastDragPoint_.x() - r.right();
            if (lastDragPoint_.y() < r.top()) dy = lastDragPoint_.y() - r.top();
            if (lastDragPoint_.y() > r.bottom()) dy = lastDragPoint_.y() - r.bottom();
            if (dx == 0 && dy == 0) return;
            scrollTo(QPointF(originX_ + dx, originY_ + dy));
            // After the scroll the same viewport point lies over other content. Running the drag
            // again lets the selection or drop position follow without a mouse move.
            dragGesture(contentPoint(lastDragPoint_));
        });
    }
    // Starting a running QTimer restarts its interval, so quick mouse moves would keep putting off
    // the next scroll step without this check.
    if (!autoscrollTimer_->isActive()) autoscrollTimer_->start();
}

// ---------------------------------------------------------------------------
// Header names and their tooltips

QString CSVGridView::headerDisplayText(int64_t column) {
    if (!headerRecordPresent() || column < 0 || column >= columnCount()) return {};
    const auto header = cells(0);
    // The header record may have fewer fields than the table has columns; such columns have no
    // text.
    if (!header || column >= header->size()) return {};
    const double room = columnWidths_[static_cast<size_t>(column)] - kHeaderTextInsets;
    return QFontMetricsF(headerFont_)
        .elidedText((*header)[column], Qt::ElideRight, std::max(0.0, room));
}

std::optional<QString> CSVGridView::headerToolTip(QPointF contentPoint) {
    if (!headerRecordPresent()) return std::nullopt;
    const auto hit = headerColumn(contentPoint);
    if (!hit) return std::nullopt;
    const auto header = cells(0);
    if (!header || hit->first >= header->size()) return std::nullopt;
    const QString& name = (*header)[hit->first];
    // A tooltip is worth showing only when the name was shortened, which is found by comparing it
    // with the text that fits the column.
    if (name.isEmpty() || headerDisplayText(hit->first) == name) return std::nullopt;
    return name;
}

bool CSVGridView::viewportEvent(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        if (const auto tip = headerToolTip(contentPoint(help->pos())))
            QToolTip::showText(help->globalPos(), *tip, viewport());
        else
            QToolTip::hideText();
        return true;
    }
    return QAbstractScrollArea::viewportEvent(event);
}

}  // namespace tavrin::csvui
