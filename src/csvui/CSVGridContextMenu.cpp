/*
 * Builds the grid's right-click and keyboard menus and carries out the entries that need their own
 * logic. A menu request first settles what is selected, because the later steps read the selection
 * to decide which entries exist, how they are worded and whether they are enabled. Picked entries
 * end in a request to the grid's host or a call on its clipboard; nothing here edits cell data
 * directly. Cells and commands speak of records, while ranges and anchors use display rows, so the
 * two are converted before they are compared.
 */
#include "csvui/CSVGridContextMenu.h"

#include <QMenu>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "csvui/CSVGridView.h"
#include "text/ParseDouble.h"

namespace tavrin::csvui {

namespace {

// Tab plus the Unicode space separators, such as the no-break and ideographic spaces. Line breaks
// are left out, so a value ending in one keeps it.
bool isSpaceSeparator(char32_t c) {
    return c == U' ' || c == U'\t' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// Leading and trailing spaces and tabs (not line breaks) removed.
std::string trimSpaces(const std::string& value) {
    const QString text = QString::fromStdString(value);
    const auto scalars = text.toUcs4();
    // The second loop stops at lo, so a value of nothing but spaces ends with lo == hi and gives
    // an empty string. For " 12 " lo becomes 1 and hi 3, which leaves "12".
    qsizetype lo = 0, hi = scalars.size();
    while (lo < hi && isSpaceSeparator(scalars[lo])) ++lo;
    while (hi > lo && isSpaceSeparator(scalars[hi - 1])) --hi;
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(scalars.data()) + lo, hi - lo)
        .toStdString();
}

}  // namespace

// Returns null when the record has no values or is too short to reach the column; the caller then
// leaves out the submenu and its separator.
std::unique_ptr<QMenu> CSVGridContextMenu::quickFilterMenu(int64_t record, int64_t column) {
    const auto values = grid_.rows().fullCells(record);
    if (!values || column < 0 || column >= static_cast<int64_t>(values->size())) return nullptr;
    const std::string value = (*values)[static_cast<size_t>(column)];
    QString label = QStringLiteral("(blank)");
    if (!value.empty()) {
        const QString text = QString::fromStdString(value);
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
        // Cuts the label after 30 graphemes, so an accented letter or emoji built from several
        // code points isn't split. A 45-letter value shows its first 30 letters; with 12 the loop
        // runs out and end stays at the full length.
        int n = 0;
        qsizetype end = text.size();
        while (finder.toNextBoundary() != -1)
            if (++n == 30) {
                end = finder.position();
                break;
            }
        // The curly quotes tell a cell that really holds the text (blank) from an empty one, whose
        // label has none.
        label = QChar(0x201C) + text.left(end) + QChar(0x201D);
    }
    auto menu = std::make_unique<QMenu>(QStringLiteral("Filter"));
    using Kind = CSVQuickFilterKind;
    auto add = [&](const QString& title, Kind kind) {
        QAction* action = menu->addAction(title);
        // The slot runs after this function has returned, so column, value and kind are captured
        // by copy. The host gets the whole value, not the shortened label.
        QObject::connect(action, &QAction::triggered, &grid_, [this, column, value, kind] {
            grid_.host().quickFilter(column, value, kind);
        });
    };
    add(QStringLiteral("Filter to ") + label, Kind::equals);
    add(QStringLiteral("Exclude ") + label, Kind::exclude);
    // The comparisons are offered only for a value that parses as a number once trimmed. The test
    // alone uses the trimmed text; the filter still receives the value as stored.
    if (text::parseDouble(trimSpaces(value))) {
        add(QStringLiteral("Filter Greater Than ") + label, Kind::greaterThan);
        add(QStringLiteral("Filter Less Than ") + label, Kind::lessThan);
    }
    menu->addSeparator();
    QAction* browse = menu->addAction(QStringLiteral("Filter by Column Values\u2026"));
    browse->setData(QVariant::fromValue<qlonglong>(column));
    QObject::connect(browse, &QAction::triggered, &grid_,
                     [this, column] { grid_.host().openValueBrowser(column); });
    return menu;
}

// The add row is skipped here. When there is none, -1 stands in for its record.
void CSVGridContextMenu::editFullValue() {
    const auto& cell = grid_.selection().selectedCell();
    if (cell && cell->row != grid_.rows().addRowRecord().value_or(-1))
        grid_.host().openCellEditor(cell->row, cell->col);
}

// A range goes out as one set of edits, planned from display rows by the clipboard. Without a
// range, the selected cell is committed by record, unless it is on the add row.
void CSVGridContextMenu::clearContents() {
    if (!grid_.isEditable()) return;
    if (const auto& range = grid_.selection().selectedCellRange()) {
        const auto edits = grid_.clipboard().cellEdits(range->rows, range->cols, "");
        if (!edits.empty()) grid_.host().setCells(edits, "Clear Cells");
        return;
    }
    const auto& cell = grid_.selection().selectedCell();
    if (cell && cell->row != grid_.rows().addRowRecord().value_or(-1))
        grid_.host().commitCell(cell->row, cell->col, "");
}

// The add row can be part of the selection but is dropped from the list; if it was the only row
// selected, no request is made.
void CSVGridContextMenu::deleteRows() {
    if (!grid_.isEditable()) return;
    std::vector<int64_t> records;
    const auto addRow = grid_.rows().addRowRecord();
    for (const int64_t r : grid_.selection().selectedRecords())
        if (!(addRow && r == *addRow)) records.push_back(r);
    if (!records.empty()) grid_.host().deleteRows(records);
}

// A column range wins over a single column, which is sent as a range of one: column 4 becomes {4,
// 4}.
void CSVGridContextMenu::deleteColumns() {
    if (!grid_.isEditable()) return;
    if (grid_.selection().selectedColumnRange()) {
        grid_.host().deleteColumns(*grid_.selection().selectedColumnRange());
    } else if (grid_.selection().selectedColumn()) {
        grid_.host().deleteColumns(
            {*grid_.selection().selectedColumn(), *grid_.selection().selectedColumn()});
    }
}

std::unique_ptr<QMenu> CSVGridContextMenu::menuAt(QPointF p) {
    CSVGridView& g = grid_;
    std::optional<GridCell> hit = g.mouse().cellAt(p);
    if (hit) {
        const auto d = g.rows().displayRowForRecord(hit->row);
        // With no cell range the click counts as outside. With display rows 3 to 5 and columns 1
        // to 2 selected, a click on row 4, column 2 is inside and one on row 4, column 3 is
        // outside. When whole rows are selected, the next test replaces this answer and ignores
        // the column.
        bool outside = !g.selection().selectedCellRange() || !d ||
                       !g.selection().selectedCellRange()->rows.contains(*d) ||
                       !g.selection().selectedCellRange()->cols.contains(hit->col);
        if (g.selection().selectedDisplayRowRange())
            outside = !d || !g.selection().selectedDisplayRowRange()->contains(*d);
        // A click outside moves the selection to the clicked cell, so the commands act on what was
        // clicked. Selected columns are kept wherever the click lands.
        if (outside && !g.selection().selectedColumn() && !g.selection().selectedColumnRange() &&
            g.selection().selectedCell() != hit) {
            g.selection().setSelectedCell(*hit);
            if (d) g.selection().anchorCell(GridCell{*d, hit->col});
        }
    }
    auto menu = std::make_unique<QMenu>();
    // The object name doubles as the action name given to validateAction. Validation happens once,
    // while the menu is built, so the selection must be settled before this.
    auto item = [&](const QString& title, const QString& name, auto slot) {
        QAction* action = menu->addAction(title);
        action->setObjectName(name);
        QObject::connect(action, &QAction::triggered, &g, slot);
        action->setEnabled(g.validateAction(name.toStdString()));
        return action;
    };
    const auto name = [](std::string_view action) {
        return QString::fromLatin1(action.data(), static_cast<qsizetype>(action.size()));
    };
    const int64_t rows = g.rows().rowCount();
    if (g.selection().selectedCell() &&
        g.selection().selectedCell()->row != g.rows().addRowRecord().value_or(-1) &&
        g.selection().selectedCell()->row < rows) {
        item(QStringLiteral("Edit Full Value\u2026"), QStringLiteral("contextEditFullValue:"),
             [this] { editFullValue(); });
        menu->addSeparator();
    }
    item(QStringLiteral("Copy"), QStringLiteral("copy:"), [this] { grid_.clipboard().copy(); });
    item(QStringLiteral("Paste"), QStringLiteral("paste:"), [this] { grid_.clipboard().paste(); });
    if (hit && hit->row < rows) {
        if (auto filter = quickFilterMenu(hit->row, hit->col)) {
            menu->addSeparator();
            QMenu* sub = filter.release();
            // addMenu doesn't take ownership, so the submenu is parented to the menu and deleted
            // with it. Passing its window flags again keeps it a popup, since setParent without
            // them would reset them.
            sub->setParent(menu.get(), sub->windowFlags());
            menu->addMenu(sub);
        }
    }
    menu->addSeparator();
    item(QStringLiteral("Fill Down"), name(kFillDownAction),
         [this] { grid_.clipboard().fillCommand(csv::FillDirection::down); });
    item(QStringLiteral("Fill Up"), name(kFillUpAction),
         [this] { grid_.clipboard().fillCommand(csv::FillDirection::up); });
    item(QStringLiteral("Fill Right"), name(kFillRightAction),
         [this] { grid_.clipboard().fillCommand(csv::FillDirection::right); });
    item(QStringLiteral("Fill Left"), name(kFillLeftAction),
         [this] { grid_.clipboard().fillCommand(csv::FillDirection::left); });
    item(QStringLiteral("Fill Series\u2026"), name(kFillSeriesAction),
         [this] { grid_.clipboard().fillSeries(); });
    menu->addSeparator();
    item(QStringLiteral("Clear Contents"), QStringLiteral("contextClear:"),
         [this] { clearContents(); });
    // The row commands act on the selected cell's record; with gutter rows
    // selected the delete below takes the whole selection instead.
    if (g.host().runsRowCommands() && !g.selection().selectedDisplayRowRange() &&
        g.selection().selectedCell() &&
        g.selection().selectedCell()->row != g.rows().addRowRecord().value_or(-1) &&
        g.selection().selectedCell()->row < rows) {
        menu->addSeparator();
        // Only the view is captured, not its characters, so the action must be a constant that
        // outlives the menu.
        const auto rowCommand = [this](std::string_view action) {
            return [this, action] { grid_.host().rowCommand(std::string(action)); };
        };
        item(QStringLiteral("Insert Row Above"), name(kInsertRowAboveAction),
             rowCommand(kInsertRowAboveAction));
        item(QStringLiteral("Insert Row Below"), name(kInsertRowBelowAction),
             rowCommand(kInsertRowBelowAction));
        item(QStringLiteral("Delete Row"), name(kDeleteRowAction), rowCommand(kDeleteRowAction));
    }
    if (g.selection().selectedDisplayRowRange())
        item(g.selection().selectedRecords().size() == 1 ? QStringLiteral("Delete Row")
                                                         : QStringLiteral("Delete Rows"),
             QStringLiteral("contextDeleteRows:"), [this] { deleteRows(); });
    if (g.selection().selectedColumnRange() || g.selection().selectedColumn())
        item(g.selection().selectedColumnRange() && g.selection().selectedColumnRange()->count() > 1
                 ? QStringLiteral("Delete Columns")
                 : QStringLiteral("Delete Column"),
             QStringLiteral("contextDeleteColumns:"), [this] { deleteColumns(); });
    return menu;
}

// popup returns at once, while the menu is still open, so ownership leaves the unique_ptr here and
// the menu deletes itself on closing.
void CSVGridContextMenu::show(std::unique_ptr<QMenu> menu, QPoint globalPos) {
    QMenu* shown = menu.release();
    shown->setAttribute(Qt::WA_DeleteOnClose);
    lastMenu_ = shown;
    shown->popup(globalPos);
}

// p is in the grid's content coordinates, as menuAt expects, and globalPos is on the screen.
void CSVGridContextMenu::popUpAt(QPointF p, QPoint globalPos) {
    show(menuAt(p), globalPos);
}

// Aims menuAt at the centre of the selected cell, so the keyboard menu offers the same quick
// filters as a click there would.
void CSVGridContextMenu::popUpKeyboardMenu() {
    CSVGridView& g = grid_;
    std::optional<QRectF> cell;
    if (g.selection().selectedCell()) {
        if (const auto d = g.rows().displayRowForRecord(g.selection().selectedCell()->row))
            cell = g.rectForDisplayRows(
                {*d, *d}, {g.selection().selectedCell()->col, g.selection().selectedCell()->col});
    }
    // Without a selected cell, a point above every row: no cell is hit.
    auto menu = menuAt(cell ? cell->center() : QPointF(-1, -1));
    // Turns content coordinates into viewport ones: a cell corner at y 940 with the view scrolled
    // to 900 gives 40.
    QPointF at = cell ? cell->bottomLeft() - g.visibleRect().topLeft() : QPointF(0, 0);
    const QRectF area = g.viewport()->rect();
    // A selected cell may be scrolled out of view, so the point is pulled to the nearest viewport
    // edge. The max keeps the bounds in order for an empty viewport, as std::clamp is undefined
    // when the upper one is smaller.
    at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right())));
    at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom())));
    show(std::move(menu), g.viewport()->mapToGlobal(at.toPoint()));
}

}  // namespace tavrin::csvui
