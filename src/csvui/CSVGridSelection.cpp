/*
 * Holds what is selected in the grid and turns clicks, keys and jumps into changes of that state.
 * The selected cell is stored by record, while the row and cell ranges are stored by display row,
 * so methods that cross between the two go through the grid's row mapping. Setters store first and
 * then repaint or notify, and the compound operations are built from them. The order of those
 * calls matters, because setting a real cell wipes the other kinds of selection. The snapshot and
 * fill methods only read this state.
 */
#include "csvui/CSVGridSelection.h"

#include <QAccessible>

#include <algorithm>

#include "csvui/CSVGridView.h"

namespace tavrin::csvui {

void CSVGridSelection::selectionChanged(bool announce, bool notify) {
    grid_.redraw();
    // The value text reads cells of the selected row, so it is built only while some assistive
    // technology is listening.
    if (announce && QAccessible::isActive()) {
        QAccessibleValueChangeEvent event(&grid_, grid_.accessibilityValue());
        QAccessible::updateAccessibility(&event);
    }
    if (notify) onChange.notify();
}

void CSVGridSelection::noticeCutCell() {
    if (!selectedCell_ || !grid_.rows().isCutCell(selectedCell_->row, selectedCell_->col)) return;
    grid_.host().notice(CSVGridRows::cutCellNotice(grid_.rows().rowNumber(selectedCell_->row)));
}

void CSVGridSelection::setSelectedCell(std::optional<GridCell> cell) {
    // A move from outside a following step ends the following of the table's end; a move made by
    // the step itself must not.
    if (!followingStep_) followingEnd_.reset();
    selectedCell_ = cell;
    // The new cell is already stored here, and these setters notify as they go, so a listener can
    // run while the other kinds are still being cleared. Passing no cell leaves the other kinds as
    // they are.
    if (cell) {
        setSelectedColumn(std::nullopt);
        setSelectedColumnRange(std::nullopt);
        setSelectedDisplayRowRange(std::nullopt);
        setSelectedCellRange(std::nullopt);
    }
    selectionChanged(true, true);
    noticeCutCell();
}

void CSVGridSelection::setSelectedColumn(std::optional<int64_t> column) {
    selectedColumn_ = column;
    selectionChanged(true, true);
}

void CSVGridSelection::setSelectedColumnRange(std::optional<ClosedRange> columns) {
    selectedColumnRange_ = columns;
    grid_.redraw();
}

void CSVGridSelection::setSelectedDisplayRowRange(std::optional<ClosedRange> rows) {
    selectedDisplayRowRange_ = rows;
    selectionChanged(true, true);
}

void CSVGridSelection::setSelectedCellRange(std::optional<CellRect> range) {
    if (!followingStep_) followingEnd_.reset();
    selectedCellRange_ = range;
    // Not announced: the accessible value describes the selected cell, which a range does not
    // change.
    selectionChanged(false, true);
}

void CSVGridSelection::clearSelection() {
    // Clearing the cell clears nothing else, so each kind is reset by its own call.
    setSelectedCell(std::nullopt);
    setSelectedCellRange(std::nullopt);
    setSelectedDisplayRowRange(std::nullopt);
    setSelectedColumnRange(std::nullopt);
    setSelectedColumn(std::nullopt);
}

void CSVGridSelection::selectRows(ClosedRange displayRows) {
    if (const auto record = grid_.rows().recordForDisplayRow(displayRows.lo))
        setSelectedCell(GridCell{*record, 0});
    // The cell had to be set first, since it would wipe the row range set below. The anchor lets a
    // later Shift-click extend from the first of these rows.
    rowAnchor_ = displayRows.lo;
    setSelectedDisplayRowRange(displayRows);
}

bool CSVGridSelection::extendCellRangeTo(GridCell displayCell) {
    if (!cellAnchor_) return false;
    const GridCell a = *cellAnchor_;
    setSelectedCellRange(
        CellRect{{std::min(a.row, displayCell.row), std::max(a.row, displayCell.row)},
                 {std::min(a.col, displayCell.col), std::max(a.col, displayCell.col)}});
    return true;
}

bool CSVGridSelection::extendRowRangeTo(int64_t displayRow, int64_t record) {
    if (!rowAnchor_) return false;
    const int64_t a = *rowAnchor_;
    // Comes before the range for the same reason as in selectRows. With the anchor at 7, extending
    // to row 3 gives rows 3 to 7, and the anchor stays at 7 for the next extension.
    setSelectedCell(GridCell{record, 0});
    setSelectedDisplayRowRange(ClosedRange{std::min(a, displayRow), std::max(a, displayRow)});
    return true;
}

bool CSVGridSelection::extendColumnRangeTo(int64_t column) {
    if (!columnAnchor_) return false;
    const int64_t a = *columnAnchor_;
    setSelectedCell(std::nullopt);
    setSelectedDisplayRowRange(std::nullopt);
    setSelectedColumn(a);
    setSelectedColumnRange(ClosedRange{std::min(a, column), std::max(a, column)});
    return true;
}

int64_t CSVGridSelection::visibleColumn(int64_t from, int step) const {
    if (grid_.hiddenColumns().empty() || !grid_.hiddenColumns().count(from)) return from;
    // With columns 2 and 3 hidden, starting at 2 with step +1 gives 4. The step must not be zero,
    // or the loop would test the same hidden column forever.
    for (int64_t c = from + step; c >= 0 && c < grid_.columnCount(); c += step)
        if (!grid_.hiddenColumns().count(c)) return c;
    return from;
}

bool CSVGridSelection::goToCell(int64_t record, int64_t column) {
    if (!grid_.rows().recordIndex() || record < 0 || record >= grid_.rows().rowCount() ||
        column < 0 || column >= grid_.columnCount())
        return false;
    const auto display = grid_.rows().displayRowForRecord(record);
    if (!display) return false;
    column = visibleColumn(column, +1);
    setSelectedCell(GridCell{record, column});
    const QRectF cell = grid_.cellRectFor(*display, column);
    // The extra row height above leaves room for a pinned header, which scrollRectToVisible does
    // not allow for; it accounts only for the row numbers and frozen columns.
    grid_.scrollRectToVisible(cell.adjusted(-20, -grid_.rowHeight(), 20, grid_.rowHeight()));
    return true;
}

std::vector<int64_t> CSVGridSelection::selectedRecords() const {
    std::vector<int64_t> out;
    if (!selectedDisplayRowRange_) return out;
    // Records come out in display order; a display row without a record is skipped.
    for (int64_t d = selectedDisplayRowRange_->lo; d <= selectedDisplayRowRange_->hi; ++d)
        if (const auto r = grid_.rows().recordForDisplayRow(d)) out.push_back(*r);
    return out;
}

CSVGridSelection::SelectionSnapshot CSVGridSelection::selectionSnapshot(int64_t limit) {
    SelectionSnapshot result;
    if (!grid_.rows().recordIndex()) return result;
    const int64_t rows = grid_.rows().rowCount();
    // Reads row by row, left to right, and checks the limit before each value, so it can stop in
    // the middle of a row.
    auto walk = [&](ClosedRange displayRows, ClosedRange cols) {
        for (int64_t d = displayRows.lo; d <= displayRows.hi; ++d) {
            if (static_cast<int64_t>(result.values.size()) >= limit) return;
            const auto record = grid_.rows().recordForDisplayRow(d);
            if (!record || *record >= rows) continue;
            const auto row = grid_.rows().cells(*record);
            if (!row) continue;
            for (int64_t c = cols.lo; c <= cols.hi; ++c) {
                if (static_cast<int64_t>(result.values.size()) >= limit) return;
                // A row shorter than the selection yields empty strings for its missing fields,
                // which keeps the values in step with the total.
                result.values.push_back(c < row->size() ? (*row)[c].toStdString() : std::string());
            }
        }
    };
    // A range of a single cell does not count here and falls through to the selected columns, if
    // there are any.
    if (selectedCellRange_ &&
        selectedCellRange_->rows.count() * selectedCellRange_->cols.count() >= 2) {
        result.total = selectedCellRange_->rows.count() * selectedCellRange_->cols.count();
        walk(selectedCellRange_->rows, selectedCellRange_->cols);
    } else if (selectedColumnRange_ || selectedColumn_) {
        const ClosedRange cols = selectedColumnRange_
                                     ? *selectedColumnRange_
                                     : ClosedRange{*selectedColumn_, *selectedColumn_};
        // With 11 display rows, one of them extra, and a header, data is 10, counted is 9 and rows
        // 1 to 9 are walked. The max keeps the count at zero when there are no rows at all.
        const int64_t data = grid_.rows().displayRowCount() - grid_.rows().extraRowCount();
        const int64_t counted = grid_.rows().hasHeaderRow() ? std::max<int64_t>(data - 1, 0) : data;
        const int64_t first = grid_.rows().hasHeaderRow() && data > 0 ? 1 : 0;
        result.total = counted * cols.count();
        if (data > first) walk({first, data - 1}, cols);
    } else {
        return result;
    }
    // Ten rows by three columns with a limit of 12 gives 12 values, a total of 30 and truncated
    // set.
    result.truncated = static_cast<int64_t>(result.values.size()) < result.total;
    return result;
}

std::optional<CellRect> CSVGridSelection::fillSource() const {
    if (selectedCellRange_) return selectedCellRange_;
    // Without an add row the comparison is with -1, which is no record's number.
    if (selectedCell_ && selectedCell_->row != grid_.rows().addRowRecord().value_or(-1))
        if (const auto d = grid_.rows().displayRowForRecord(selectedCell_->row))
            return CellRect{{*d, *d}, {selectedCell_->col, selectedCell_->col}};
    return std::nullopt;
}

void CSVGridSelection::columnsShownChanged() {
    onChange.notify();
}

void CSVGridSelection::stepFollowingTableEnd(const std::function<bool(bool extend)>& step) {
    if (!followingEnd_ || followingStep_) return;
    // While this is set, the setters called by the step leave followingEnd_ alone, and a nested
    // call returns at once.
    followingStep_ = true;
    const bool followsOn = step(*followingEnd_);
    followingStep_ = false;
    if (!followsOn) followingEnd_.reset();
}

void CSVGridSelection::selectAllDataRows() {
    const int64_t n = grid_.rows().displayRowCount() - grid_.rows().extraRowCount();
    if (grid_.rows().hasHeaderRow()) {
        // With a header, n counts it as display row 0, so a table of only a header leaves the
        // selection unchanged.
        if (n > 1) selectRows({1, n - 1});
    } else if (n >= 1) {
        selectRows({0, n - 1});
    }
}

}  // namespace tavrin::csvui
