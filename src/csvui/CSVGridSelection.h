#pragma once
// The grid's selection: the one selected cell, a column or a range of
// columns, a range of display rows (the gutter), a cell range; the anchors
// that Shift-clicks extend from; going to a cell; what the selection holds.
// The selection itself is the view's (it draws it and enables its actions
// from it); every change to it goes through here, which repaints the view,
// tells assistive technology of the selected cell and the view's
// onSelectionChange listeners.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "csvui/GridCell.h"

namespace tavrin::csvui {

class CSVGridView;

class CSVGridSelection {
public:
    explicit CSVGridSelection(CSVGridView& grid) : grid_(grid) {}
    CSVGridSelection(const CSVGridSelection&) = delete;
    CSVGridSelection& operator=(const CSVGridSelection&) = delete;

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
    // The values of a cell range of two or more cells or of the selected
    // columns' data rows, read up to `limit` values.
    struct SelectionSnapshot {
        std::vector<std::string> values;
        int64_t total = 0;
        bool truncated = false;
    };
    SelectionSnapshot selectionSnapshot(int64_t limit);

    // Where Shift-clicks extend from: a cell (display row, column), a display
    // row, a column.
    std::optional<GridCell> cellSelectionAnchor;
    std::optional<int64_t> rowSelectionAnchor;
    std::optional<int64_t> columnSelectionAnchor;

private:
    // Repaints; tells assistive technology of the selected cell with
    // `announce`, and the view's listeners with `notify`.
    void selectionChanged(bool announce, bool notify);

    CSVGridView& grid_;
};

}  // namespace tavrin::csvui
