// The grid's keyboard: moving the selected cell, starting an edit by typing,
// the inline editor's Return, Tab, Backtab and Escape, delete-or-clear, and
// undo and redo, which the window routes (the grid keeps no undo of its own).

#include <QKeyEvent>
#include <QLineEdit>

#include <algorithm>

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
    setSelectedCell(GridCell{record, column});
    redrawOnlyRows_.reset();
}

// Nothing the grid draws depends on its focus, so gaining or losing it
// repaints nothing (the default repaints the whole widget, scroll bars
// included, each time the inline editor opens or closes).
void CSVGridView::focusInEvent(QFocusEvent*) {}

void CSVGridView::focusOutEvent(QFocusEvent*) {}

void CSVGridView::keyPressEvent(QKeyEvent* event) {
    // The grid is the focused pane: the clipboard and undo keys are its own
    // unless a menu action took them first.
    if (event->matches(QKeySequence::Copy)) {
        if (validateAction("copy:")) copy();
        return;
    }
    if (event->matches(QKeySequence::Paste)) {
        if (validateAction("paste:")) paste();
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
    const int64_t columns = keyboardColumnCount();
    const auto modifiers = event->modifiers();
    switch (event->key()) {
        case Qt::Key_Up:
        case Qt::Key_Down: {
            const int64_t d = event->key() == Qt::Key_Up
                                  ? std::max<int64_t>(currentDisplay - 1, 0)
                                  : std::min(currentDisplay + 1, displayRowCount() - 1);
            if (const auto record = recordForDisplayRow(d)) selectAndReveal(*record, current.col);
            return;
        }
        case Qt::Key_Left:
            selectAndReveal(current.row, visibleColumn(std::max<int64_t>(current.col - 1, 0), -1));
            return;
        case Qt::Key_Right:
            if (current.col >= columns - 1 && showsAddColumnSlot())
                selectAndReveal(current.row, columnCount());
            else
                selectAndReveal(current.row,
                                visibleColumn(std::min(current.col + 1, columns - 1), +1));
            return;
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

void CSVGridView::deleteOrClear() {
    if (!isEditable) return;
    const auto addRow = addRowRecord();
    if (selectedDisplayRowRange_) {
        std::vector<int64_t> records;
        for (const int64_t r : selectedRecords())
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
                setSelectedCell(GridCell{cell->row, target});
                beginEditing(GridCell{cell->row, target});
                return true;
            }
            const int64_t d = displayRowForRecord(cell->row).value_or(0) + step;
            if (const auto record = recordForDisplayRow(d)) {
                const GridCell next{*record, step > 0 ? 0 : columns - 1};
                setSelectedCell(next);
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
