#pragma once
// The grid's selection: the one selected cell, a column or a range of
// columns, a range of display rows (the gutter), a cell range; the anchors
// that Shift-clicks extend from; going to a cell; what the selection holds;
// following the table's end while it is read. Every change goes through
// here, which repaints the view, tells assistive technology of the selected
// cell and the onChange listeners.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "csvui/GridCell.h"
#include "platform/ObserverList.h"

namespace tavrin::csvui {

class CSVGridView;

class CSVGridSelection {
public:
    explicit CSVGridSelection(CSVGridView& grid) : grid_(grid) {}
    CSVGridSelection(const CSVGridSelection&) = delete;
    CSVGridSelection& operator=(const CSVGridSelection&) = delete;

    // What is selected (a record's cell, columns, display rows, a cell
    // range of display rows).
    const std::optional<GridCell>& selectedCell() const { return selectedCell_; }
    const std::optional<int64_t>& selectedColumn() const { return selectedColumn_; }
    const std::optional<ClosedRange>& selectedColumnRange() const { return selectedColumnRange_; }
    const std::optional<ClosedRange>& selectedDisplayRowRange() const {
        return selectedDisplayRowRange_;
    }
    const std::optional<CellRect>& selectedCellRange() const { return selectedCellRange_; }
    // Told of every change of the selection, and when the columns shown
    // change what it holds.
    platform::ObserverList<CSVGridSelection> onChange;

    // A selected cell clears every other kind of selection.
    void setSelectedCell(std::optional<GridCell> cell);
    void setSelectedColumn(std::optional<int64_t> column);
    void setSelectedColumnRange(std::optional<ClosedRange> columns);
    void setSelectedDisplayRowRange(std::optional<ClosedRange> rows);
    void setSelectedCellRange(std::optional<CellRect> range);
    void clearSelection();
    // Selects whole rows (the gutter's selection), their first record's first
    // cell the selected cell.
    void selectRows(ClosedRange displayRows);
    // The data rows: all rows but the header and the add row.
    void selectAllDataRows();
    // Selects a record's cell and scrolls it into view; false when there is
    // no such cell (or its row is filtered out).
    bool goToCell(int64_t record, int64_t column);
    // `from`, or when it is hidden the next column shown in the `step`
    // direction (`from` when there is none).
    int64_t visibleColumn(int64_t from, int step) const;
    // The records of the selected display rows.
    std::vector<int64_t> selectedRecords() const;
    // The cells a fill starts from: the cell range, else the selected cell
    // (not on the add row), as display rows.
    std::optional<CellRect> fillSource() const;
    // Columns were hidden or shown: the listeners are told (the values the
    // selection holds may have changed).
    void columnsShownChanged();
    // The values of a cell range of two or more cells or of the selected
    // columns' data rows, read up to `limit` values.
    struct SelectionSnapshot {
        std::vector<std::string> values;
        int64_t total = 0;
        bool truncated = false;
    };
    SelectionSnapshot selectionSnapshot(int64_t limit);

    // ---- Where Shift-clicks extend from ----
    // A click anchors a cell (display row, column), a display row or a
    // column; a Shift-click extends from the anchor of its kind.
    void anchorCell(GridCell displayCell) { cellAnchor_ = displayCell; }
    void anchorRow(int64_t displayRow) { rowAnchor_ = displayRow; }
    void anchorColumn(int64_t column) { columnAnchor_ = column; }
    // The cell range from the cell anchor to `displayCell`; false (nothing
    // changed) without a cell anchor.
    bool extendCellRangeTo(GridCell displayCell);
    // The display rows from the row anchor to `displayRow`, whose record is
    // `record`; false without a row anchor.
    bool extendRowRangeTo(int64_t displayRow, int64_t record);
    // The columns from the column anchor to `column`; false without a
    // column anchor.
    bool extendColumnRangeTo(int64_t column);

    // ---- Following the table's end ----
    // Ctrl+End before the index is complete goes to the last row read so
    // far and keeps the selection on the last row as more arrive (`extend`:
    // the cell range grows with it), until the index completes or the user
    // moves the selection or scrolls.
    void followTableEnd(bool extend) { followingEnd_ = extend; }
    bool followsTableEnd() const { return followingEnd_.has_value(); }
    void stopFollowingTableEnd() { followingEnd_.reset(); }
    // One step of following (the index grew): `step` moves the selection to
    // the end (given whether it extends) without stopping the following,
    // and answers whether to follow on. Nothing when not following or inside
    // a step.
    void stepFollowingTableEnd(const std::function<bool(bool extend)>& step);

private:
    // Repaints; tells assistive technology of the selected cell with
    // `announce`, and the view's listeners with `notify`.
    void selectionChanged(bool announce, bool notify);
    // The selected cell is one its record's read limit cuts: the status bar
    // says so (the host's notice).
    void noticeCutCell();

    CSVGridView& grid_;
    std::optional<GridCell> selectedCell_;
    std::optional<int64_t> selectedColumn_;
    std::optional<ClosedRange> selectedColumnRange_;
    std::optional<ClosedRange> selectedDisplayRowRange_;
    std::optional<CellRect> selectedCellRange_;
    std::optional<GridCell> cellAnchor_;
    std::optional<int64_t> rowAnchor_;
    std::optional<int64_t> columnAnchor_;
    // While following the table's end: whether Shift was held.
    std::optional<bool> followingEnd_;
    bool followingStep_ = false;
};

}  // namespace tavrin::csvui
