// The CSV grid's requests in a window (see CSVGridRequests.h).

#include "window/csv/CSVGridRequests.h"
#include "window/csv/CSVCellCommits.h"

#include "csv/CSVAnalysis.h"
#include "window/csv/CSVGridEdits.h"
#include "window/csv/CSVPanels.h"
#include "window/csv/CSVRowFilters.h"
#include "window/csv/CSVTableCommands.h"
#include "window/csv/CSVWindowMode.h"

namespace tavrin::window {

// Hands each request of the grid to the window feature that does the work, all looked up through
// the CSV mode at the time of the call: edits, pastes and row commands to the grid edits, a single
// cell value to the cell commits, the sort to the table commands, filters and panels to theirs.
// Undo goes to the window's view modes and notices to its messages. No state is kept here, so the
// order of requests does not matter to this class.
void CSVGridRequests::commitCell(int64_t record, int64_t column, const std::string& text) {
    mode_.cellCommits().commit(record, column, text);
}

void CSVGridRequests::setCells(const std::vector<csvui::CellEdit>& edits,
                               const std::string& actionName) {
    mode_.gridEdits().setCells(edits, actionName);
}

void CSVGridRequests::pasteBlock(const std::vector<csvui::CellEdit>& edits,
                                 const std::vector<std::vector<std::string>>& rows,
                                 int64_t droppedCells) {
    // The grid names no action for a paste, unlike setCells, so the edit's name is set here.
    mode_.gridEdits().pasteBlock(edits, rows, droppedCells, "Paste");
}

void CSVGridRequests::addRow() {
    mode_.gridEdits().addRow();
}

void CSVGridRequests::addColumn() {
    // No typed value goes along, so the row is a mere placeholder.
    mode_.gridEdits().addColumn(0, std::nullopt);
}

void CSVGridRequests::deleteRows(const std::vector<int64_t>& records) {
    mode_.gridEdits().deleteRows(records);
}

void CSVGridRequests::deleteColumns(csvui::ClosedRange columns) {
    // Both ends of the range belong to the block: 2 to 4 deletes three columns.
    mode_.gridEdits().deleteColumns(columns.lo, columns.hi);
}

void CSVGridRequests::moveColumns(csvui::ClosedRange columns, int64_t target) {
    mode_.gridEdits().moveColumns(columns.lo, columns.hi, target);
}

void CSVGridRequests::moveRows(const std::vector<int64_t>& records, int64_t target) {
    mode_.gridEdits().moveRows(records, target);
}

void CSVGridRequests::rowCommand(const std::string& action) {
    mode_.gridEdits().runRowCommand(action);
}

void CSVGridRequests::sortByHeader(int64_t column) {
    mode_.tableCommands().sortByHeaderClick(column);
}

void CSVGridRequests::quickFilter(int64_t column, const std::string& value,
                                  csvui::CSVQuickFilterKind kind) {
    using Kind = csvui::CSVQuickFilterKind;
    namespace CSVAnalysis = csv::CSVAnalysis;
    CSVAnalysis::CSVFilterCondition condition;
    condition.scope = CSVAnalysis::CSVFilterScope::columnAt(column);
    condition.query = value;
    // Exclude has no match of its own: it falls to equals here and is inverted by negate below, so
    // excluding "x" becomes "not equal to x".
    condition.match = kind == Kind::greaterThan ? CSVAnalysis::CSVFilterMatch::greaterThan
                      : kind == Kind::lessThan  ? CSVAnalysis::CSVFilterMatch::lessThan
                                                : CSVAnalysis::CSVFilterMatch::equals;
    condition.caseSensitive = true;
    condition.negate = kind == Kind::exclude;
    mode_.rowFilters().applyAdvancedFilter({condition}, {});
}

void CSVGridRequests::openValueBrowser(int64_t column) {
    mode_.panels().presentValueBrowser(column);
}

void CSVGridRequests::openCellEditor(int64_t record, int64_t column) {
    mode_.panels().presentCellEditor(record, column);
}

void CSVGridRequests::undoRedo(bool redo) {
    // The router's flag means undo where the grid's means redo, hence the inversion.
    modes_.routeUndoRedo(!redo);
}

void CSVGridRequests::notice(const std::string& message) {
    messages_.showWarning(message);
}

}  // namespace tavrin::window
