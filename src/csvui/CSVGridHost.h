#pragma once
// What the CSV grid asks of the window that shows it. The grid never edits
// the document: every change leaves as one of these requests, which the
// window answers with its CSV commands. The window gives the grid its host
// once (CSVGridView::setHost) and takes it back before the host goes; a grid
// without one asks nothing and offers no add row and no add-column slot.
// Main thread only.

#include <cstdint>
#include <string>
#include <vector>

#include "csvui/GridCell.h"

namespace tavrin::csvui {

// The quick filters of a cell's context menu.
enum class CSVQuickFilterKind { equals, exclude, greaterThan, lessThan };

class CSVGridHost {
public:
    CSVGridHost() = default;
    CSVGridHost(const CSVGridHost&) = delete;
    CSVGridHost& operator=(const CSVGridHost&) = delete;
    virtual ~CSVGridHost() = default;

    // The host of a grid that has none: it answers nothing.
    static CSVGridHost& none();

    // ---- Cell values ----
    // One cell's new text (the inline editor, Delete or Clear on one cell).
    virtual void commitCell(int64_t /*record*/, int64_t /*column*/, const std::string& /*text*/) {}
    // Several cells as one step named `actionName` (fills, Clear Cells, one
    // value pasted over a range).
    virtual void setCells(const std::vector<CellEdit>& /*edits*/,
                          const std::string& /*actionName*/) {}
    // A pasted block: values into existing cells, rows appended past the
    // last one, and the cells left out past the table's columns.
    virtual void pasteBlock(const std::vector<CellEdit>& /*edits*/,
                            const std::vector<std::vector<std::string>>& /*rows*/,
                            int64_t /*droppedCells*/) {}

    // ---- Rows and columns ----
    // Whether the grid offers its add row (below the last) and its
    // add-column slot (past the last column), and their requests.
    virtual bool addsRows() const { return false; }
    virtual void addRow() {}
    virtual bool addsColumns() const { return false; }
    virtual void addColumn() {}
    virtual void deleteRows(const std::vector<int64_t>& /*records*/) {}
    virtual void deleteColumns(ClosedRange /*columns*/) {}
    // A block dragged to a drop boundary (the row or column it goes before).
    virtual void moveColumns(ClosedRange /*columns*/, int64_t /*target*/) {}
    virtual void moveRows(const std::vector<int64_t>& /*records*/, int64_t /*target*/) {}
    // The window's row commands on the selected cell's record, by action
    // name: CSVGridView's kInsertRowAboveAction, kInsertRowBelowAction and
    // kDeleteRowAction; the context menu lists them when the host runs them.
    virtual bool runsRowCommands() const { return false; }
    virtual void rowCommand(const std::string& /*action*/) {}

    // ---- Commands and panels ----
    // A click on a header's sort zone.
    virtual void sortByHeader(int64_t /*column*/) {}
    virtual void quickFilter(int64_t /*column*/, const std::string& /*value*/,
                             CSVQuickFilterKind /*kind*/) {}
    virtual void openValueBrowser(int64_t /*column*/) {}
    // The cell editor panel, for a value the inline editor does not take
    // (line breaks, a long value, a cell its record's read limit cuts).
    virtual void openCellEditor(int64_t /*record*/, int64_t /*column*/) {}
    // Undo (false) or redo (true) of the grid's window, which routes it.
    virtual void undoRedo(bool /*redo*/) {}

    // ---- The window's status line and clipboard history ----
    virtual void notice(const std::string& /*message*/) {}
    // Copied text and the name of the document it came from.
    virtual void recordClipboardHistory(const std::string& /*text*/,
                                        const std::string& /*source*/) {}
};

inline CSVGridHost& CSVGridHost::none() {
    static CSVGridHost host;
    return host;
}

}  // namespace tavrin::csvui
