#pragma once
// The grid's context menu, built per right-click: the click first adjusts
// the selection (a cell outside it becomes the selected cell), then the menu
// offers Edit Full Value, Copy and Paste, the quick filters of the clicked
// cell, the fills, Clear Contents, the window's row commands and deleting
// the selected rows or columns. Each item is enabled by the view's
// validateAction. From the keyboard (the menu key, Shift+F10) the menu of
// the selection as it is shows below the selected cell.

#include <QMenu>
#include <QPoint>
#include <QPointF>
#include <QPointer>

#include <cstdint>
#include <memory>
#include <string_view>

namespace tavrin::csvui {

class CSVGridView;

class CSVGridContextMenu {
public:
    explicit CSVGridContextMenu(CSVGridView& grid) : grid_(grid) {}
    CSVGridContextMenu(const CSVGridContextMenu&) = delete;
    CSVGridContextMenu& operator=(const CSVGridContextMenu&) = delete;

    // The commands of the menu that the window's CSV menu lists too: the row commands (the window
    // answers them through its host's rowCommand) and the fills (the grid's own).
    static constexpr std::string_view kInsertRowAboveAction = "csvInsertRowAbove:";
    static constexpr std::string_view kInsertRowBelowAction = "csvInsertRowBelow:";
    static constexpr std::string_view kDeleteRowAction = "csvDeleteRow:";
    static constexpr std::string_view kFillDownAction = "contextFillDown:";
    static constexpr std::string_view kFillUpAction = "contextFillUp:";
    static constexpr std::string_view kFillRightAction = "contextFillRight:";
    static constexpr std::string_view kFillLeftAction = "contextFillLeft:";
    static constexpr std::string_view kFillSeriesAction = "contextFillSeries:";

    // Adjusts the selection for a right-click at a content point and builds
    // the menu.
    std::unique_ptr<QMenu> menuAt(QPointF p);
    // Builds the menu for a right-click at a content point and shows it at a
    // global point.
    void popUpAt(QPointF p, QPoint globalPos);
    // The menu asked for from the keyboard: that of the selection as it is,
    // shown below the selected cell (inside the visible cells when it is
    // scrolled out of them).
    void popUpKeyboardMenu();
    // Clear Contents: empties the selected cells.
    void clearContents();
    // Shows a menu of the grid (this one, or the post-fill menu) at a global
    // point; it deletes itself when it closes.
    void show(std::unique_ptr<QMenu> menu, QPoint globalPos);
    // The menu the grid showed last, while it exists.
    QMenu* lastMenu() const { return lastMenu_; }

private:
    std::unique_ptr<QMenu> quickFilterMenu(int64_t record, int64_t column);
    void editFullValue();
    void deleteRows();
    void deleteColumns();

    CSVGridView& grid_;
    // Cleared by Qt when the menu goes.
    QPointer<QMenu> lastMenu_;
};

}  // namespace tavrin::csvui
