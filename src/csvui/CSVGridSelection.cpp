#include "csvui/CSVGridSelection.h"

#include <QAccessible>

#include <algorithm>

#include "csvui/CSVGridView.h"

namespace tavrin::csvui {

void CSVGridSelection::selectionChanged(bool announce, bool notify) {
    grid_.redraw();
    if (announce && QAccessible::isActive()) {
        QAccessibleValueChangeEvent event(&grid_, grid_.accessibilityValue());
        QAccessible::updateAccessibility(&event);
    }
    if (notify) grid_.notifySelectionChange();
}

void CSVGridSelection::setSelectedCell(std::optional<GridCell> cell) {
    if (!grid_.followingStep_) grid_.followingEnd_.reset();
    grid_.selectedCell_ = cell;
    if (cell) {
        setSelectedColumn(std::nullopt);
        setSelectedColumnRange(std::nullopt);
        setSelectedDisplayRowRange(std::nullopt);
        setSelectedCellRange(std::nullopt);
    }
    selectionChanged(true, true);
    grid_.noticeCutCell();
}

void CSVGridSelection::setSelectedColumn(std::optional<int64_t> column) {
    grid_.selectedColumn_ = column;
    selectionChanged(true, true);
}

void CSVGridSelection::setSelectedColumnRange(std::optional<ClosedRange> columns) {
    grid_.selectedColumnRange_ = columns;
    grid_.redraw();
}

void CSVGridSelection::setSelectedDisplayRowRange(std::optional<ClosedRange> rows) {
    grid_.selectedDisplayRowRange_ = rows;
    selectionChanged(true, true);
}

void CSVGridSelection::setSelectedCellRange(std::optional<CellRect> range) {
    if (!grid_.followingStep_) grid_.followingEnd_.reset();
    grid_.selectedCellRange_ = range;
    selectionChanged(false, true);
}

void CSVGridSelection::clearSelection() {
    setSelectedCell(std::nullopt);
    setSelectedCellRange(std::nullopt);
    setSelectedDisplayRowRange(std::nullopt);
    setSelectedColumnRange(std::nullopt);
    setSelectedColumn(std::nullopt);
}

void CSVGridSelection::selectRows(ClosedRange displayRows) {
    if (const auto record = grid_.recordForDisplayRow(displayRows.lo))
        setSelectedCell(GridCell{*record, 0});
    rowSelectionAnchor = displayRows.lo;
    setSelectedDisplayRowRange(displayRows);
}

int64_t CSVGridSelection::visibleColumn(int64_t from, int step) const {
    if (grid_.hiddenColumns().empty() || !grid_.hiddenColumns().count(from)) return from;
    for (int64_t c = from + step; c >= 0 && c < grid_.columnCount(); c += step)
        if (!grid_.hiddenColumns().count(c)) return c;
    return from;
}

bool CSVGridSelection::goToCell(int64_t record, int64_t column) {
    if (!grid_.recordIndex || record < 0 || record >= grid_.rowCount() || column < 0 ||
        column >= grid_.columnCount())
        return false;
    const auto display = grid_.displayRowForRecord(record);
    if (!display) return false;
    column = visibleColumn(column, +1);
    setSelectedCell(GridCell{record, column});
    const QRectF cell = grid_.cellRectFor(*display, column);
    grid_.scrollRectToVisible(cell.adjusted(-20, -grid_.rowHeight(), 20, grid_.rowHeight()));
    return true;
}

std::vector<int64_t> CSVGridSelection::selectedRecords() const {
    std::vector<int64_t> out;
    if (!grid_.selectedDisplayRowRange_) return out;
    for (int64_t d = grid_.selectedDisplayRowRange_->lo; d <= grid_.selectedDisplayRowRange_->hi;
         ++d)
        if (const auto r = grid_.recordForDisplayRow(d)) out.push_back(*r);
    return out;
}

CSVGridSelection::SelectionSnapshot CSVGridSelection::selectionSnapshot(int64_t limit) {
    SelectionSnapshot result;
    if (!grid_.recordIndex) return result;
    const int64_t rows = grid_.rowCount();
    auto walk = [&](ClosedRange displayRows, ClosedRange cols) {
        for (int64_t d = displayRows.lo; d <= displayRows.hi; ++d) {
            if (static_cast<int64_t>(result.values.size()) >= limit) return;
            const auto record = grid_.recordForDisplayRow(d);
            if (!record || *record >= rows) continue;
            const auto row = grid_.rows().cells(*record);
            if (!row) continue;
            for (int64_t c = cols.lo; c <= cols.hi; ++c) {
                if (static_cast<int64_t>(result.values.size()) >= limit) return;
                result.values.push_back(c < row->size() ? (*row)[c].toStdString() : std::string());
            }
        }
    };
    if (grid_.selectedCellRange_ &&
        grid_.selectedCellRange_->rows.count() * grid_.selectedCellRange_->cols.count() >= 2) {
        result.total =
            grid_.selectedCellRange_->rows.count() * grid_.selectedCellRange_->cols.count();
        walk(grid_.selectedCellRange_->rows, grid_.selectedCellRange_->cols);
    } else if (grid_.selectedColumnRange_ || grid_.selectedColumn_) {
        const ClosedRange cols = grid_.selectedColumnRange_
                                     ? *grid_.selectedColumnRange_
                                     : ClosedRange{*grid_.selectedColumn_, *grid_.selectedColumn_};
        const int64_t data = grid_.displayRowCount() - grid_.extraRowCount();
        const int64_t counted = grid_.hasHeaderRow ? std::max<int64_t>(data - 1, 0) : data;
        const int64_t first = grid_.hasHeaderRow && data > 0 ? 1 : 0;
        result.total = counted * cols.count();
        if (data > first) walk({first, data - 1}, cols);
    } else {
        return result;
    }
    result.truncated = static_cast<int64_t>(result.values.size()) < result.total;
    return result;
}

void CSVGridSelection::selectAllDataRows() {
    const int64_t n = grid_.displayRowCount() - grid_.extraRowCount();
    if (grid_.hasHeaderRow) {
        if (n > 1) selectRows({1, n - 1});
    } else if (n >= 1) {
        selectRows({0, n - 1});
    }
}

}  // namespace tavrin::csvui
