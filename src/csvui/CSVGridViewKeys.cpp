// The grid's keyboard: moving the selected cell (arrows, Home, End, the page
// keys, Ctrl to the table's edges, Shift extending a cell range), starting an
// edit by typing, the inline editor's Return, Tab, Backtab and Escape,
// delete-or-clear, and undo and redo, which the window routes (the grid
// keeps no undo of its own).

#include <QKeyEvent>
#include <QLineEdit>

#include <algorithm>
#include <cmath>

#include "csvui/CSVGridView.h"

namespace tavrin::csvui {

int64_t CSVGridView::keyboardColumnCount() const {
    return std::max<int64_t>(columnCount(), 1);
}

void CSVGridView::selectAndReveal(int64_t record, int64_t column) {
    // A move from one selected cell to another changes only the two rows on
    // screen (their tint, the cell box, the row numbers, the fill handle).
    // The view scrolls first, so that the pixels it moves are current ones,
    // then the two rows are repainted where they now are.
    const auto changedRows = selectedCellMoveRows(record);
    if (const auto d = displayRowForRecord(record))
        scrollRectToVisible(cellRectFor(*d, column).adjusted(-20, -rowHeight_, 20, rowHeight_));
    redrawOnlyRows_ = changedRows;
    selection_->setSelectedCell(GridCell{record, column});
    redrawOnlyRows_.reset();
}

// Nothing the grid draws depends on its focus, so gaining or losing it
// repaints nothing (the default repaints the whole widget, scroll bars
// included, each time the inline editor opens or closes).
void CSVGridView::focusInEvent(QFocusEvent*) {}

void CSVGridView::focusOutEvent(QFocusEvent*) {}

void CSVGridView::keyPressEvent(QKeyEvent* event) {
    followingEnd_.reset();
    if (event->key() == Qt::Key_F10 &&
        (event->modifiers() & ~Qt::KeypadModifier) == Qt::ShiftModifier) {
        popUpKeyboardMenu();
        return;
    }
    // The grid is the focused pane: the clipboard and undo keys are its own
    // unless a menu action took them first.
    if (event->matches(QKeySequence::Copy)) {
        if (validateAction("copy:")) clipboard_->copy();
        return;
    }
    if (event->matches(QKeySequence::Paste)) {
        if (validateAction("paste:")) clipboard_->paste();
        return;
    }
    if (event->matches(QKeySequence::Undo) || event->matches(QKeySequence::Redo)) {
        if (event->matches(QKeySequence::Undo) ? validateAction("undo:") : validateAction("redo:"))
            event->matches(QKeySequence::Undo) ? undo() : redo();
        return;
    }
    if (!recordIndex || displayRowCount() < 1) {
        QAbstractScrollArea::keyPressEvent(event);
        return;
    }
    const GridCell current =
        selectedCell_.value_or(GridCell{recordForDisplayRow(0).value_or(0), 0});
    const int64_t currentDisplay = displayRowForRecord(current.row).value_or(0);
    const auto modifiers = event->modifiers();
    if (navigationKey(event, current, currentDisplay)) return;
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            if (selectedCell_) beginEditing(*selectedCell_);
            return;
        case Qt::Key_Space:
            if (selectedCell_ && event->text() == QStringLiteral(" ") &&
                !(modifiers & (Qt::ControlModifier | Qt::MetaModifier))) {
                showCellInspector(selectedCell_->row, selectedCell_->col);
                return;
            }
            break;
        case Qt::Key_Backspace:
        case Qt::Key_Delete:
            deleteOrClear();
            return;
        default:
            break;
    }
    const QString text = event->text();
    if (!(modifiers & (Qt::ControlModifier | Qt::MetaModifier)) && isEditable && selectedCell_ &&
        !text.isEmpty()) {
        const char32_t first = text.toUcs4().value(0);
        // Keys of the private-use range (function keys on some platforms)
        // are not typing.
        if (first >= 0x20 && first != 0x7F && !(first >= 0xE000 && first <= 0xF8FF)) {
            beginEditing(*selectedCell_, std::nullopt, text);
            return;
        }
    }
    QAbstractScrollArea::keyPressEvent(event);
}

int64_t CSVGridView::pageRowCount() const {
    double height = viewport()->height() - topInset();
    if (freezeHeader && headerRecordPresent()) height -= rowHeight_;
    return std::max<int64_t>(1, static_cast<int64_t>(std::floor(height / rowHeight_)));
}

int64_t CSVGridView::lastRecordDisplayRow() const {
    int64_t records = displayRowCount() - extraRowCount();
    // While the scan runs, the last row found so far may go on past what it
    // has read: the row before it is the last one whose text is all known.
    if (!visibleRows_ && !indexComplete()) --records;
    return std::max<int64_t>(records - 1, 0);
}

bool CSVGridView::navigationKey(QKeyEvent* event, const GridCell& current, int64_t currentDisplay) {
    const int key = event->key();
    switch (key) {
        case Qt::Key_Up:
        case Qt::Key_Down:
        case Qt::Key_Left:
        case Qt::Key_Right:
        case Qt::Key_Home:
        case Qt::Key_End:
        case Qt::Key_PageUp:
        case Qt::Key_PageDown:
            break;
        default:
            return false;
    }
    // Every target below is a fixed row or column, or a step from where the
    // selection is: nothing here depends on the size of the table.
    const auto modifiers = event->modifiers();
    const bool extend = (modifiers & Qt::ShiftModifier) && selectedCell_;
    const bool toEdge = modifiers & Qt::ControlModifier;
    const GridCell from =
        extend ? extensionHead(current, currentDisplay) : GridCell{currentDisplay, current.col};
    const int64_t columns = keyboardColumnCount();
    const int64_t lastRow = displayRowCount() - 1;
    const int64_t firstColumn = selection_->visibleColumn(0, +1);
    const int64_t lastColumn = selection_->visibleColumn(columns - 1, -1);
    int64_t row = from.row;
    int64_t column = from.col;
    switch (key) {
        case Qt::Key_Up:
            row = toEdge ? 0 : std::max<int64_t>(row - 1, 0);
            break;
        case Qt::Key_Down:
            row = toEdge ? lastRecordDisplayRow() : std::min(row + 1, lastRow);
            break;
        case Qt::Key_Left:
            column = toEdge ? firstColumn
                            : selection_->visibleColumn(std::max<int64_t>(column - 1, 0), -1);
            break;
        case Qt::Key_Right:
            if (toEdge) {
                column = lastColumn;
            } else if (column >= columns - 1 && showsAddColumnSlot() && !extend) {
                column = columnCount();
            } else {
                column = selection_->visibleColumn(std::min(column + 1, columns - 1), +1);
            }
            break;
        case Qt::Key_Home:
            column = firstColumn;
            if (toEdge) row = 0;
            break;
        case Qt::Key_End:
            column = lastColumn;
            if (toEdge) row = lastRecordDisplayRow();
            break;
        default: {
            // A page of rows: the view scrolls by the same amount, so the
            // selection keeps its place on the screen.
            const int64_t step = key == Qt::Key_PageUp ? -pageRowCount() : pageRowCount();
            row = std::clamp<int64_t>(row + step, 0, std::max<int64_t>(lastRow, 0));
            scrollTo({originX_, originY_ + static_cast<double>(row - from.row) * rowHeight_});
            break;
        }
    }
    moveByKey(row, column, extend);
    // The table's end before the index has found it: follow it as it grows.
    if (toEdge && key == Qt::Key_End && !indexComplete()) followingEnd_ = extend;
    return true;
}

GridCell CSVGridView::extensionHead(const GridCell& current, int64_t currentDisplay) const {
    if (keyboardHead_ && keyboardRange_ && selectedCellRange_ == keyboardRange_)
        return *keyboardHead_;
    // A range made with the mouse: its corner away from the selected cell.
    if (const auto& range = selectedCellRange_;
        range && range->rows.contains(currentDisplay) && range->cols.contains(current.col)) {
        return {currentDisplay == range->rows.lo ? range->rows.hi : range->rows.lo,
                current.col == range->cols.lo ? range->cols.hi : range->cols.lo};
    }
    return {currentDisplay, current.col};
}

void CSVGridView::moveByKey(int64_t displayRow, int64_t column, bool extend) {
    const auto record = recordForDisplayRow(displayRow);
    if (!record) return;
    keyboardHead_.reset();
    keyboardRange_.reset();
    if (!extend || !selectedCell_) {
        selectAndReveal(*record, column);
        return;
    }
    // The selected cell stays where the range started; rows or columns
    // selected in the headers give way to the cell range.
    const GridCell anchor = *selectedCell_;
    if (selectedDisplayRowRange_ || selectedColumn_ || selectedColumnRange_)
        selection_->setSelectedCell(anchor);
    const int64_t anchorRow = displayRowForRecord(anchor.row).value_or(0);
    scrollRectToVisible(cellRectFor(displayRow, column).adjusted(-20, -rowHeight_, 20, rowHeight_));
    if (anchorRow == displayRow && anchor.col == column) {
        selection_->setSelectedCellRange(std::nullopt);
        return;
    }
    const CellRect range{{std::min(anchorRow, displayRow), std::max(anchorRow, displayRow)},
                         {std::min(anchor.col, column), std::max(anchor.col, column)}};
    selection_->setSelectedCellRange(range);
    keyboardHead_ = GridCell{displayRow, column};
    keyboardRange_ = range;
}

void CSVGridView::followTableEnd() {
    if (!followingEnd_ || followingStep_) return;
    if (!recordIndex || !selectedCell_ || displayRowCount() < 1) {
        followingEnd_.reset();
        return;
    }
    const bool extend = *followingEnd_;
    followingStep_ = true;
    moveByKey(lastRecordDisplayRow(), selection_->visibleColumn(keyboardColumnCount() - 1, -1),
              extend);
    followingStep_ = false;
    if (indexComplete()) followingEnd_.reset();
}

void CSVGridView::deleteOrClear() {
    if (!isEditable) return;
    const auto addRow = addRowRecord();
    if (selectedDisplayRowRange_) {
        std::vector<int64_t> records;
        for (const int64_t r : selection_->selectedRecords())
            if (r != addRow.value_or(-1)) records.push_back(r);
        if (!records.empty() && onDeleteRows) onDeleteRows(records);
        return;
    }
    if (selectedColumnRange_) {
        if (onDeleteColumns) onDeleteColumns(*selectedColumnRange_);
        return;
    }
    if (selectedColumn_) {
        if (onDeleteColumns) onDeleteColumns({*selectedColumn_, *selectedColumn_});
        return;
    }
    if (selectedCellRange_) {
        std::vector<CellEdit> edits;
        const int64_t columns = keyboardColumnCount();
        for (int64_t d = selectedCellRange_->rows.lo; d <= selectedCellRange_->rows.hi; ++d) {
            const auto record = recordForDisplayRow(d);
            if (!record || *record == addRow.value_or(-1)) continue;
            for (int64_t c = selectedCellRange_->cols.lo; c <= selectedCellRange_->cols.hi; ++c)
                if (c < columns) edits.push_back({*record, c, std::string()});
        }
        if (!edits.empty() && onSetCells) onSetCells(edits, "Clear Cells");
        return;
    }
    if (selectedCell_ && selectedCell_->row != addRow.value_or(-1) && onCellEdit)
        onCellEdit(selectedCell_->row, selectedCell_->col, std::string());
}

bool CSVGridView::editorKey(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter: {
            const auto cell = endEditing(true);
            if (!cell) return true;
            const auto d = displayRowForRecord(cell->row);
            if (!d) return true;
            const int64_t next = *d + ((event->modifiers() & Qt::ShiftModifier) ? -1 : 1);
            if (next < 0 || next >= displayRowCount()) return true;
            if (const auto record = recordForDisplayRow(next)) selectAndReveal(*record, cell->col);
            return true;
        }
        case Qt::Key_Escape:
            endEditing(false);
            return true;
        case Qt::Key_Tab:
        case Qt::Key_Backtab: {
            const int step =
                (event->key() == Qt::Key_Backtab || (event->modifiers() & Qt::ShiftModifier)) ? -1
                                                                                              : 1;
            const auto cell = endEditing(true);
            if (!cell) return true;
            const int64_t columns = keyboardColumnCount();
            const int64_t target = cell->col + step;
            if (target >= 0 && target < columns) {
                selection_->setSelectedCell(GridCell{cell->row, target});
                beginEditing(GridCell{cell->row, target});
                return true;
            }
            const int64_t d = displayRowForRecord(cell->row).value_or(0) + step;
            if (const auto record = recordForDisplayRow(d)) {
                const GridCell next{*record, step > 0 ? 0 : columns - 1};
                selection_->setSelectedCell(next);
                beginEditing(next);
                return true;
            }
            selectAndReveal(cell->row, std::clamp<int64_t>(target, 0, columns - 1));
            return true;
        }
        default:
            return false;
    }
}

void CSVGridView::undo() {
    if (onUndoRedo) onUndoRedo(false);
}

void CSVGridView::redo() {
    if (onUndoRedo) onUndoRedo(true);
}

}  // namespace tavrin::csvui
