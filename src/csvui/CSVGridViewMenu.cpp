// The grid's context menu (built per right-click), its item actions, the
// enabling of every action the grid answers, and carrying per-column state
// through a column reorder.

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QMenu>
#include <QTextBoundaryFinder>

#include <algorithm>

#include "csv/CSVAnalysis.h"
#include "csvui/CSVGridView.h"
#include "document/TavrinDocument.h"
#include "text/ParseDouble.h"

namespace tavrin::csvui {

namespace {

// Takes a whole code point, so callers must decode UTF-8 or UTF-16 first. Line feed and carriage
// return are left out, which makes trimSpaces stop at them.
bool isSpaceSeparator(char32_t c) {
    return c == U' ' || c == U'\t' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// Leading and trailing spaces and tabs (not line breaks) removed.
std::string trimSpaces(const std::string& value) {
    const QString text = QString::fromStdString(value);
    const auto scalars = text.toUcs4();
    // The kept text is the half-open span from lo to hi. For two spaces, "42" and one space there
    // are 5 code points: lo ends at 2, hi at 4, and "42" remains. A value of spaces alone ends
    // with lo equal to hi and gives an empty string.
    qsizetype lo = 0, hi = scalars.size();
    while (lo < hi && isSpaceSeparator(scalars[lo])) ++lo;
    while (hi > lo && isSpaceSeparator(scalars[hi - 1])) --hi;
    // toUcs4 hands out its code points as uint while fromUcs4 wants char32_t, hence the cast.
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(scalars.data()) + lo, hi - lo)
        .toStdString();
}

}  // namespace

// Asks the document, not the grid: isEditable is a separate flag, and validateAction tests both
// for paste, clearing and the row commands. A document that has already gone counts as not
// editable.
bool CSVGridView::mayEdit() const {
    const auto doc = document.lock();
    return doc && !doc->isTornDown() && !doc->isReadOnly();
}

// Returns null when the record's cells can't be had or the column lies beyond them, as in a row
// shorter than the table; contextMenuAt then leaves the submenu out.
std::unique_ptr<QMenu> CSVGridView::quickFilterMenu(int64_t record, int64_t column) {
    const auto values = rows_->fullCells(record);
    if (!values || column < 0 || column >= static_cast<int64_t>(values->size())) return nullptr;
    const std::string value = (*values)[static_cast<size_t>(column)];
    QString label = QStringLiteral("(blank)");
    if (!value.empty()) {
        const QString text = QString::fromStdString(value);
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
        // Counts grapheme clusters, so the label is never cut inside an accented letter or a
        // joined emoji. A value of 40 plain letters is cut after the 30th; one with fewer than 30
        // keeps end at the full length. Only the label is shortened: the payload below carries the
        // entire value.
        int n = 0;
        qsizetype end = text.size();
        while (finder.toNextBoundary() != -1)
            if (++n == 30) {
                end = finder.position();
                break;
            }
        label = QChar(0x201C) + text.left(end) + QChar(0x201D);
    }
    auto menu = std::make_unique<QMenu>(QStringLiteral("Filter"));
    auto add = [&](const QString& title, CSVQuickFilterKind kind) {
        QAction* action = menu->addAction(title);
        // Each action captures its own copy of the payload, because the slot runs long after this
        // function's locals are gone.
        const QuickFilterPayload payload{column, value, kind};
        connect(action, &QAction::triggered, this,
                [this, payload] { contextQuickFilter(payload); });
    };
    add(QStringLiteral("Filter to ") + label, CSVQuickFilterKind::equals);
    add(QStringLiteral("Exclude ") + label, CSVQuickFilterKind::exclude);
    // The comparisons are offered only for a value that reads as a number once trimmed. The
    // payload still holds the untrimmed text.
    if (text::parseDouble(trimSpaces(value))) {
        add(QStringLiteral("Filter Greater Than ") + label, CSVQuickFilterKind::greaterThan);
        add(QStringLiteral("Filter Less Than ") + label, CSVQuickFilterKind::lessThan);
    }
    menu->addSeparator();
    QAction* browse = menu->addAction(QStringLiteral("Filter by Column Values\u2026"));
    browse->setData(QVariant::fromValue<qlonglong>(column));
    connect(browse, &QAction::triggered, this, [this, column] {
        if (onOpenValueBrowser) onOpenValueBrowser(column);
    });
    return menu;
}

void CSVGridView::contextQuickFilter(const QuickFilterPayload& payload) {
    if (onQuickFilter) onQuickFilter(payload.col, payload.value, payload.kind);
}

// Here and in the other actions, an absent add row becomes -1 in the comparison, which no record
// counted from 0 equals, so the test then lets every cell through.
void CSVGridView::contextEditFullValue() {
    if (selectedCell_ && selectedCell_->row != addRowRecord().value_or(-1) && onOpenCellEditor)
        onOpenCellEditor(selectedCell_->row, selectedCell_->col);
}

// A cell range takes precedence and goes out as one batch under one title; a lone cell goes
// through onCellEdit. Unlike deleteOrClear, this never turns into deleting rows or columns when
// those are selected.
void CSVGridView::contextClear() {
    if (!isEditable) return;
    if (selectedCellRange_) {
        const auto edits =
            clipboard_->cellEdits(selectedCellRange_->rows, selectedCellRange_->cols, "");
        if (!edits.empty() && onSetCells) onSetCells(edits, "Clear Cells");
        return;
    }
    if (selectedCell_ && selectedCell_->row != addRowRecord().value_or(-1) && onCellEdit)
        onCellEdit(selectedCell_->row, selectedCell_->col, "");
}

// Passes on record numbers, not display rows. The add row is dropped from the list, and if it was
// the only row selected nothing is called.
void CSVGridView::contextDeleteRows() {
    if (!isEditable) return;
    std::vector<int64_t> records;
    const auto addRow = addRowRecord();
    for (const int64_t r : selection_->selectedRecords())
        if (!(addRow && r == *addRow)) records.push_back(r);
    if (!records.empty() && onDeleteRows) onDeleteRows(records);
}

// The callback takes an inclusive range, so a single selected column 3 is sent as {3, 3}.
void CSVGridView::contextDeleteColumns() {
    if (!isEditable) return;
    if (selectedColumnRange_) {
        if (onDeleteColumns) onDeleteColumns(*selectedColumnRange_);
    } else if (selectedColumn_) {
        if (onDeleteColumns) onDeleteColumns({*selectedColumn_, *selectedColumn_});
    }
}

// The point is in content coordinates, scroll offset included. The selection is settled before any
// item is added, because which items appear and whether they are enabled both depend on it.
std::unique_ptr<QMenu> CSVGridView::contextMenuAt(QPointF p) {
    std::optional<GridCell> hit = mouse_->cellAt(p);
    if (hit) {
        const auto d = displayRowForRecord(hit->row);
        // A click inside the selection keeps it, so the menu acts on all of it. With display rows
        // 2 to 5 and columns 1 to 3 selected, a click on row 4, column 2 changes nothing, while
        // one on column 4 selects that cell alone.
        bool outside = !selectedCellRange_ || !d || !selectedCellRange_->rows.contains(*d) ||
                       !selectedCellRange_->cols.contains(hit->col);
        // With gutter rows selected the column is irrelevant: this replaces the result of the
        // range test above.
        if (selectedDisplayRowRange_) outside = !d || !selectedDisplayRowRange_->contains(*d);
        // Whole selected columns survive a click on any cell, inside them or not.
        if (outside && !selectedColumn_ && !selectedColumnRange_ && selectedCell_ != hit) {
            selection_->setSelectedCell(*hit);
            // The anchor's row is a display row, whereas setSelectedCell takes a record number;
            // under a sort or filter the two can differ.
            if (d) selection_->cellSelectionAnchor = GridCell{*d, hit->col};
        }
    }
    auto menu = std::make_unique<QMenu>();
    // The name serves twice, as the object name and as the key given to validateAction, so a new
    // item's name must match its branch there. The enabled state is worked out once, while the
    // menu is built.
    auto item = [&](const QString& title, const QString& name, auto slot) {
        QAction* action = menu->addAction(title);
        action->setObjectName(name);
        connect(action, &QAction::triggered, this, slot);
        action->setEnabled(validateAction(name.toStdString()));
        return action;
    };
    const auto name = [](std::string_view action) {
        return QString::fromLatin1(action.data(), static_cast<qsizetype>(action.size()));
    };
    const int64_t rows = rowCount();
    if (selectedCell_ && selectedCell_->row != addRowRecord().value_or(-1) &&
        selectedCell_->row < rows) {
        item(QStringLiteral("Edit Full Value\u2026"), QStringLiteral("contextEditFullValue:"),
             [this] { contextEditFullValue(); });
        menu->addSeparator();
    }
    item(QStringLiteral("Copy"), QStringLiteral("copy:"), [this] { clipboard_->copy(); });
    item(QStringLiteral("Paste"), QStringLiteral("paste:"), [this] { clipboard_->paste(); });
    if (hit && hit->row < rows) {
        if (auto filter = quickFilterMenu(hit->row, hit->col)) {
            menu->addSeparator();
            QMenu* sub = filter.release();
            // addMenu does not take ownership, so the submenu is parented to the menu to be
            // deleted with it. Passing the window flags again matters: setParent without them
            // would reset them and the submenu would stop being a popup.
            sub->setParent(menu.get(), sub->windowFlags());
            menu->addMenu(sub);
        }
    }
    menu->addSeparator();
    item(QStringLiteral("Fill Down"), name(kFillDownAction),
         [this] { clipboard_->fillCommand(csv::FillDirection::down); });
    item(QStringLiteral("Fill Up"), name(kFillUpAction),
         [this] { clipboard_->fillCommand(csv::FillDirection::up); });
    item(QStringLiteral("Fill Right"), name(kFillRightAction),
         [this] { clipboard_->fillCommand(csv::FillDirection::right); });
    item(QStringLiteral("Fill Left"), name(kFillLeftAction),
         [this] { clipboard_->fillCommand(csv::FillDirection::left); });
    item(QStringLiteral("Fill Series\u2026"), name(kFillSeriesAction),
         [this] { clipboard_->fillSeries(); });
    menu->addSeparator();
    item(QStringLiteral("Clear Contents"), QStringLiteral("contextClear:"),
         [this] { contextClear(); });
    // The row commands act on the selected cell's record; with gutter rows
    // selected the delete below takes the whole selection instead.
    if (onRowCommand && !selectedDisplayRowRange_ && selectedCell_ &&
        selectedCell_->row != addRowRecord().value_or(-1) && selectedCell_->row < rows) {
        menu->addSeparator();
        // The slot keeps only the string_view, so its characters must outlive the menu: pass the
        // action constants, not a temporary string.
        const auto rowCommand = [this](std::string_view action) {
            return [this, action] {
                if (onRowCommand) onRowCommand(std::string(action));
            };
        };
        item(QStringLiteral("Insert Row Above"), name(kInsertRowAboveAction),
             rowCommand(kInsertRowAboveAction));
        item(QStringLiteral("Insert Row Below"), name(kInsertRowBelowAction),
             rowCommand(kInsertRowBelowAction));
        item(QStringLiteral("Delete Row"), name(kDeleteRowAction), rowCommand(kDeleteRowAction));
    }
    if (selectedDisplayRowRange_)
        item(selection_->selectedRecords().size() == 1 ? QStringLiteral("Delete Row")
                                                       : QStringLiteral("Delete Rows"),
             QStringLiteral("contextDeleteRows:"), [this] { contextDeleteRows(); });
    if (selectedColumnRange_ || selectedColumn_)
        item(selectedColumnRange_ && selectedColumnRange_->count() > 1
                 ? QStringLiteral("Delete Columns")
                 : QStringLiteral("Delete Column"),
             QStringLiteral("contextDeleteColumns:"), [this] { contextDeleteColumns(); });
    return menu;
}

void CSVGridView::contextMenuEvent(QContextMenuEvent* event) {
    // The menu key's request carries no point of the user's: hit-testing it
    // would select whatever cell lies there.
    if (event->reason() == QContextMenuEvent::Keyboard) {
        popUpKeyboardMenu();
        return;
    }
    auto menu = contextMenuAt(contentPoint(event->pos()));
    QMenu* shown = menu.release();
    // popup returns at once, so the menu must outlive this function: it is released from the
    // unique_ptr and deletes itself on closing.
    shown->setAttribute(Qt::WA_DeleteOnClose);
    lastMenu_ = shown;
    shown->popup(event->globalPos());
}

// Reached from Shift+F10 in keyPressEvent and from the menu key in contextMenuEvent. It hit-tests
// the selected cell's own centre, so that opening the menu leaves the selection as it was.
void CSVGridView::popUpKeyboardMenu() {
    std::optional<QRectF> cell;
    if (selectedCell_) {
        if (const auto d = displayRowForRecord(selectedCell_->row))
            cell = rectForDisplayRows({*d, *d}, {selectedCell_->col, selectedCell_->col});
    }
    // Without a selected cell, a point above every row: no cell is hit.
    auto menu = contextMenuAt(cell ? cell->center() : QPointF(-1, -1));
    // From content to viewport coordinates, by taking off the scroll origin.
    QPointF at = cell ? cell->bottomLeft() - QPointF(originX_, originY_) : QPointF(0, 0);
    const QRectF area = viewport()->rect();
    // A cell scrolled out of sight still gets its menu at the nearest edge: a left side at 1200
    // with the origin at 100 gives 1100, which an 800 wide viewport clamps to 800. The inner max
    // keeps the upper bound from falling below the lower one, which std::clamp requires.
    at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right())));
    at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom())));
    QMenu* shown = menu.release();
    shown->setAttribute(Qt::WA_DeleteOnClose);
    lastMenu_ = shown;
    shown->popup(viewport()->mapToGlobal(at.toPoint()));
}

// A range of several rows can always be filled. Otherwise there must be data beside the gap: the
// next row's cell in the neighbouring column must not be empty.
bool CSVGridView::fillDownTest() {
    if (!isEditable) return false;
    if (selectedCellRange_ && selectedCellRange_->rows.count() > 1) return true;
    const auto source = fillSource();
    if (!source) return false;
    // The left neighbour is used, or the right one when the source starts at column 0. A source in
    // column 2 looks at column 1.
    const int64_t neighbour = source->cols.lo >= 1 ? source->cols.lo - 1 : source->cols.hi + 1;
    if (neighbour >= columnCount()) return false;
    // The extra rows after the records don't count: with 10 records, a source on display row 9 has
    // nothing below it to fill.
    const int64_t n = displayRowCount() - extraRowCount();
    const int64_t next = source->rows.hi + 1;
    if (next >= n) return false;
    const auto record = recordForDisplayRow(next);
    if (!record) return false;
    const auto row = rows_->cells(*record);
    return row && neighbour < row->size() && !(*row)[neighbour].isEmpty();
}

// Also called by keyPressEvent before it copies, pastes, undoes or redoes, so a change here
// affects the keyboard as well as the menu.
bool CSVGridView::validateAction(const std::string& action) {
    const bool e = mayEdit();
    if (action == "undo:" || action == "redo:") {
        const auto doc = document.lock();
        if (!e || !doc) return false;
        return action == "undo:" ? doc->history().canUndo() : doc->history().canRedo();
    }
    if (action == "copy:")
        return selectedCell_ || selectedColumn_ || selectedColumnRange_ || selectedDisplayRowRange_;
    if (action == "paste:") {
        if (!e || !isEditable) return false;
        // An empty table can be pasted into without a selection, but only once the index is
        // complete: during the scan, a count of 0 may just mean that no row has been found yet.
        if (!(selectedCell_ || selectedCellRange_ || (indexComplete() && rowCount() == 0)))
            return false;
        // When set, clipboardReader stands in for the system clipboard, and no value from it
        // counts as empty.
        if (clipboardReader) return !clipboardReader().value_or(std::string()).empty();
        return !QGuiApplication::clipboard()->text().isEmpty();
    }
    if (action == kFillDownAction) return fillDownTest();
    if (action == kFillSeriesAction) return isEditable && fillSource().has_value();
    if (action == kFillUpAction)
        return fillDownTest() && selectedCellRange_ && selectedCellRange_->rows.count() > 1;
    if (action == kFillRightAction || action == kFillLeftAction)
        return fillDownTest() && selectedCellRange_ && selectedCellRange_->cols.count() > 1;
    if (action == "contextClear:") return e && isEditable && (selectedCell_ || selectedCellRange_);
    if (action == kInsertRowAboveAction || action == kInsertRowBelowAction ||
        action == kDeleteRowAction)
        return e && isEditable && selectedCell_.has_value();
    // A name with no branch above is enabled, so an action that needs a condition must be given
    // one here.
    return true;
}

// newToOld[p] is the old position of the column now at p, negative for a column without earlier
// state. With {2, 0, 1}, the width of old column 2 moves to position 0 and a sort mark on old
// column 0 moves to 1. A column missing from the list loses its width, hidden state and sort mark.
void CSVGridView::applyColumnState(const std::vector<int64_t>& newToOld) {
    // Built apart from the live state, since old and new positions overlap and writing in place
    // would overwrite entries not yet read.
    std::map<int64_t, double> widths;
    std::set<int64_t> hidden;
    for (size_t p = 0; p < newToOld.size(); ++p) {
        const int64_t old = newToOld[p];
        if (old < 0) continue;
        if (const auto it = userColumnWidths_.find(old); it != userColumnWidths_.end())
            widths[static_cast<int64_t>(p)] = it->second;
        if (hiddenColumns_.count(old)) hidden.insert(static_cast<int64_t>(p));
    }
    userColumnWidths_ = std::move(widths);
    if (headerSortIndicator) {
        const auto it = std::find(newToOld.begin(), newToOld.end(), headerSortIndicator->first);
        if (it != newToOld.end())
            headerSortIndicator->first = static_cast<int64_t>(it - newToOld.begin());
        else
            headerSortIndicator.reset();
        redraw();
    }
    // Comes last, so that whatever the setter does already sees the widths and the sort mark at
    // their new positions.
    setHiddenColumns(std::move(hidden));
}

}  // namespace tavrin::csvui
