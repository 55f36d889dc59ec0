// The grid's edits in a window (see CSVGridEdits.h).

#include "window/csv/CSVGridEdits.h"
#include "window/csv/CSVCellCommits.h"
#include "window/csv/CSVIndexUpkeep.h"

#include <algorithm>

#include <QMainWindow>
#include "csvcommands/GridEdits.h"
#include "csvcommands/RowCommands.h"
#include "csvui/CSVGridView.h"
#include "document/TavrinDocument.h"
#include "editor/TextInteraction.h"
#include "editor/ui/EditorView.h"
#include "platform/ByteCountFormatter.h"
#include "window/WindowDialogs.h"
#include "window/WindowPane.h"
#include "window/csv/CSVPanels.h"
#include "window/csv/CSVRewrites.h"
#include "window/csv/CSVTableCommands.h"
#include "window/csv/CSVTableWriter.h"
#include "window/csv/CSVWindowMode.h"

namespace tavrin::window {

namespace {

// Whether a new value goes into a record the scan marked as breaking the
// quoting rules: its mark may go with the edit, which only a scan can tell.
bool touchesAnomalousRow(const csv::CSVRecordIndex& index,
                         const std::map<int64_t, int64_t>& rowDeltas) {
    // The map is keyed by record number, so the size of a change plays no part: an edit of record
    // 7 that leaves its length as it was still counts if the plan lists record 7. An empty map
    // gives false.
    return std::ranges::any_of(rowDeltas,
                               [&](const auto& d) { return index.isAnomalous(d.first); });
}

// Copies the grid's edits into the command layer's type in the same order. Duplicates pass through
// unchanged, so settling them is left to the planner.
std::vector<csvcommands::CellValueEdit> valueEdits(const std::vector<csvui::CellEdit>& edits) {
    std::vector<csvcommands::CellValueEdit> out;
    out.reserve(edits.size());
    for (const auto& e : edits) out.push_back({e.row, e.col, e.value});
    return out;
}

}  // namespace

CSVGridEdits::CSVGridEdits(CSVWindowMode& mode, WindowText& text, WindowMessages& messages)
    : mode_(mode), text_(text), messages_(messages) {}

CSVGridEdits::~CSVGridEdits() {}

namespace {

// The grid context menu's row commands, which the CSV menu lists too: one
// table for both.
struct RowCommand {
    // The name must be the same text as the action constant, since runRowCommand() finds a command
    // by comparing it. A captureless lambda converts to the plain function pointer, which lets the
    // table be constexpr.
    std::string_view name;
    void (*run)(CSVGridEdits& edits);
};
constexpr RowCommand kRowCommands[] = {
    {csvui::CSVGridContextMenu::kInsertRowAboveAction,
     [](CSVGridEdits& edits) { edits.insertRow(true); }},
    {csvui::CSVGridContextMenu::kInsertRowBelowAction,
     [](CSVGridEdits& edits) { edits.insertRow(false); }},
    {csvui::CSVGridContextMenu::kDeleteRowAction,
     [](CSVGridEdits& edits) { edits.deleteSelectedRow(); }},
};

}  // namespace

platform::ActionSpecs CSVGridEdits::actionSpecs() {
    using Menu = csvui::CSVGridContextMenu;
    // Static, so that the array outlives the call whatever view of it the result holds. The freeze
    // entries share one action name and differ by their last value, the tag that freezeColumns()
    // receives: 1 to 3 are column counts, -1 stands for the selected column.
    static constexpr platform::ActionSpec kSpecs[] = {
        {kPromoteRowToHeaderAction, "Promote Row to Header"},
        {kEditCellValueAction, "Edit Cell Value\u2026"},
        {kRenameColumnAction, "Rename Column\u2026"},
        {kAddHeaderRowAction, "Add Header Row"},
        {Menu::kInsertRowAboveAction, "Insert Row Above"},
        {Menu::kInsertRowBelowAction, "Insert Row Below"},
        {Menu::kDeleteRowAction, "Delete Row"},
        {kHideColumnAction, "Hide Column"},
        {kShowAllColumnsAction, "Show All Columns"},
        {kFreezeColumnsAction, "None"},
        {kFreezeColumnsAction, "First 1 Column", "", 1},
        {kFreezeColumnsAction, "First 2 Columns", "", 2},
        {kFreezeColumnsAction, "First 3 Columns", "", 3},
        {kFreezeColumnsAction, "Up to Selected Column", "", -1},
        {kAutoFitAllColumnsAction, "Auto-Fit All Columns"},
    };
    return kSpecs;
}

void CSVGridEdits::registerActions(CSVActionRegistrar& registrar) {
    using State = const CSVMenuState&;
    // Wraps a member function as the callback the registrar takes. The tag is ignored, and the
    // CSVGridEdits object is asked of the mode on each run instead of being captured here, as
    // registration has no instance at hand.
    const auto run = [](void (CSVGridEdits::*command)()) {
        return [command](CSVWindowMode& mode, int) { (mode.gridEdits().*command)(); };
    };
    registrar.add(
        kPromoteRowToHeaderAction,
        [](State state, int) {
            // A filter disables the item because promoting moves a record to the top of the whole
            // table. promoteRowToHeader() tests the same conditions again and says what is
            // missing, so it can also be called from elsewhere.
            return ActionState{state.editable && state.cellSelected && state.unfiltered};
        },
        run(&CSVGridEdits::promoteRowToHeader));
    registrar.add(
        kAddHeaderRowAction,
        [](State state, int) {
            return ActionState{state.editable && !state.hasHeader && state.unfiltered};
        },
        run(&CSVGridEdits::addHeaderRow));
    registrar.add(
        kRenameColumnAction,
        [](State state, int) {
            // The header row is required because a column's name is the text of record 0; without
            // one there is nothing to rename.
            return ActionState{state.editable && state.columnOrCell && state.hasHeader};
        },
        run(&CSVGridEdits::renameColumn));
    for (const RowCommand& command : kRowCommands) {
        // The row commands share one condition. The function pointer is copied into the callback,
        // so the callback does not depend on the loop variable.
        registrar.add(
            command.name,
            [](State state, int) { return ActionState{state.editable && state.cellSelected}; },
            [perform = command.run](CSVWindowMode& mode, int) { perform(mode.gridEdits()); });
    }
    // Hiding changes the view and not the document, so a ready grid is enough and the table need
    // not be editable.
    registrar.add(
        kHideColumnAction,
        [](State state, int) { return ActionState{state.ready && state.columnOrCell}; },
        run(&CSVGridEdits::hideColumn));
    registrar.add(
        kShowAllColumnsAction,
        [](State state, int) {
            return ActionState{state.grid && !state.grid->hiddenColumns().empty()};
        },
        run(&CSVGridEdits::showAllColumns));
    registrar.add(
        kFreezeColumnsAction,
        [](State state, int tag) {
            // "Up to Selected Column" (a negative tag) has no mark.
            ActionState result{state.ready};
            // With two columns frozen, tag 2 gets the mark and tags 1 and 3 do not. A missing grid
            // counts as zero frozen columns.
            if (tag >= 0)
                result.checked = tag == (state.grid ? state.grid->frozenLeadingColumns() : 0);
            return result;
        },
        [](CSVWindowMode& mode, int tag) { mode.gridEdits().freezeColumns(tag); });
    registrar.add(
        kAutoFitAllColumnsAction, [](State state, int) { return ActionState{state.ready}; },
        run(&CSVGridEdits::autoFitAllColumns));
    registrar.add(
        kEditCellValueAction,
        [](State state, int) {
            // The order of the tests matters: cellSelected and index are checked before the
            // selected cell and the index are dereferenced. The row must be a record of the index,
            // so with 5 records a selection at row 5 disables the item (5 < 5 is false).
            return ActionState{state.ready && state.cellSelected && state.index &&
                               state.grid->selection().selectedCell()->row <
                                   state.index->rowCount()};
        },
        run(&CSVGridEdits::editCellValue));
}

// False means that the action is not a row command and the caller may look elsewhere. True means
// that it was recognised, even if the command itself then declined to change anything.
bool CSVGridEdits::runRowCommand(std::string_view action) {
    const auto command = std::ranges::find(kRowCommands, action, &RowCommand::name);
    if (command == std::end(kRowCommands)) return false;
    command->run(*this);
    return true;
}

// ---------------------------------------------------------------------------
// Cell values

std::optional<document::EditOutcome> CSVGridEdits::applyPlan(const csvcommands::CellEditPlan& plan,
                                                             bool patch,
                                                             const std::string& actionName) {
    auto& doc = *text_.document();
    // The undo store's current cap and the plan's weight go along with the edit. Whether the step
    // can be undone comes back in the outcome, which callers pass on to their messages.
    const document::UndoPreflight preflight{doc.history().store().currentCapBytes(), plan.weight};
    // With patch set, this method takes on bringing the index up to date, so the flag given here
    // and the block after the edit must agree. An empty result means the warning has already been
    // shown and the caller has nothing more to report.
    const auto outcome = mode_.applyDocumentEdit(patch, [&] {
        return doc.applyLineEdits(plan.sites, actionName, text_.editorView().selection(),
                                  preflight);
    });
    if (!outcome.applied) {
        messages_.showWarning(doc.editUnavailableMessage("Grid edit", outcome));
        return std::nullopt;
    }
    // The index is touched after the edit has succeeded, since a refused edit leaves the old
    // offsets valid. patched() comes last, when the index describes the new text. If record 4
    // grows by 3 bytes, the starts of records 5 and later move by 3.
    if (patch) {
        // Only the starts after the changed rows move: no pass over the
        // rows before the first one, no table of zeros for the others.
        mode_.index()->applySparseRowByteDeltas({plan.rowDeltas.begin(), plan.rowDeltas.end()});
        mode_.indexUpkeep().patched();
    }
    return outcome;
}

void CSVGridEdits::setCells(const std::vector<csvui::CellEdit>& edits,
                            const std::string& actionName) {
    if (!mode_.commandGuard(true) || !mode_.index()) return;
    auto& doc = *text_.document();
    // The planner reads the cells through the index's offsets, so the snapshot and the index must
    // describe the same text. Planning and applying happen in this one call, which leaves no room
    // for another edit in between.
    const auto snapshot = doc.snapshot();
    const auto plan = csvcommands::planCellEdits(valueEdits(edits), *mode_.index(), snapshot);
    if (plan.sites.empty()) {
        messages_.showMessage(csvcommands::noChangesMessage(actionName));
        return;
    }
    // Patching moves offsets but cannot judge quoting again. A changed record that was marked as
    // anomalous therefore rules it out for the whole batch, even if the other records are well
    // formed.
    const bool patch = mode_.indexUpkeep().alignedEditPossible() &&
                       !touchesAnomalousRow(*mode_.index(), plan.rowDeltas);
    const auto outcome = applyPlan(plan, patch, actionName);
    if (!outcome) return;
    messages_.showMessage(csvcommands::setCellsMessage(
        actionName, static_cast<int64_t>(plan.sites.size()), plan.droppedCount, outcome->undoable));
}

void CSVGridEdits::pasteBlock(const std::vector<csvui::CellEdit>& edits,
                              const std::vector<std::vector<std::string>>& rows,
                              int64_t gridDropped, const std::string& actionName) {
    if (!mode_.commandGuard(true) || !mode_.index() || !mode_.delimiter()) return;
    // Nothing to write can still deserve a message: gridDropped tells how many pasted cells the
    // grid had already left out, and the message function decides whether that is worth a warning.
    if (edits.empty() && rows.empty()) {
        if (const auto text = csvcommands::nothingPastedMessage(gridDropped))
            messages_.showWarning(*text);
        return;
    }
    auto& doc = *text_.document();
    const auto snapshot = doc.snapshot();
    auto plan = csvcommands::planCellEdits(valueEdits(edits), *mode_.index(), snapshot);
    // Taken before the appended block joins the plan as one more site, so that the block is not
    // reported as a changed cell.
    const int64_t changedCells = static_cast<int64_t>(plan.sites.size());
    bool patch = false;
    if (rows.empty()) {
        patch = mode_.indexUpkeep().alignedEditPossible() &&
                !touchesAnomalousRow(*mode_.index(), plan.rowDeltas);
        // Without appended rows, an empty plan ends here and no undo step is made.
        if (plan.sites.empty()) return;
    } else {
        // Text added after an open quote would be read as part of that quoted field and not as new
        // rows, so the whole paste is refused, including its edits of existing cells.
        if (mode_.cellCommits().lastRowQuoteUnclosed()) {
            messages_.showWarning(CSVCellCommits::kUnclosedLastRowMessage);
            return;
        }
        // Appended rows are read again by a rebuild.
        const uint64_t length = snapshot.totalLength();
        // The block gets the table's width and the document's last byte. For an empty document
        // that byte is nullopt, because length - 1 would wrap around to a huge offset.
        const std::string block = csvcommands::appendedRowsBlock(
            rows, csvcommands::tableWidth(*mode_.index()), mode_.delimiter()->byte,
            doc.lineEnding(), length, length > 0 ? snapshot.byte(length - 1) : std::nullopt);
        // An empty range at the end of the document is a pure insertion. No cell site lies beyond
        // it, so it belongs last in the list. Cell changes and new rows then form one edit and one
        // undo step.
        plan.sites.push_back({{length, length}, std::vector<uint8_t>(block.begin(), block.end())});
        // The weight must cover the added site too, or the undo check would see too small an edit.
        // A block of 200 bytes adds 200 plus the fixed overhead of a site.
        plan.weight += static_cast<int64_t>(block.size()) + csvcommands::kSiteUndoOverhead;
    }
    const auto outcome = applyPlan(plan, patch, actionName);
    if (!outcome) return;
    messages_.showMessage(csvcommands::pasteMessage(changedCells, static_cast<int64_t>(rows.size()),
                                                    gridDropped + plan.droppedCount,
                                                    outcome->undoable));
}

// ---------------------------------------------------------------------------
// Rows from the grid

void CSVGridEdits::selectRowAfterDelete(int64_t firstDeleted) {
    if (!mode_.grid()) return;
    // Must run after the index has dropped the rows, because it reads the new count. Deleting
    // record 3 selects the record that took its place. Deleting 8 and 9 of 10 leaves 8 records,
    // and min(8, 7) selects the new last one.
    const int64_t rows = mode_.index()->rowCount();
    const int64_t row = std::min(firstDeleted, rows - 1);
    // An empty table would give row -1, and record 0 of a table with a header is no data row; both
    // clear the selection. Deleting the one data row under a header ends here. A record without a
    // display row leaves the selection as it was.
    if (rows == 0 || (row == 0 && mode_.hasHeaderRow())) {
        mode_.grid()->selection().clearSelection();
    } else if (const auto display = mode_.grid()->rows().displayRowForRecord(row)) {
        mode_.grid()->selection().selectRows({*display, *display});
    }
    mode_.updatePositionLabel();
    text_.refreshStatus();
}

void CSVGridEdits::deleteRows(const std::vector<int64_t>& rows) {
    if (!mode_.commandGuard(true) || !mode_.index()) return;
    const auto deletion = csvcommands::planRowDeletion(rows, *mode_.index());
    if (!deletion) return;
    // Both numbers are read before the edit, while the index still describes the table being cut.
    // The width is needed afterwards if no row is left.
    const int64_t expected = mode_.index()->stats().expectedColumns;
    const int64_t rowCount = mode_.index()->rowCount();
    // Compares the rows in the plan and not the request. Deleting the whole table skips patching,
    // since tableEmptied() takes over instead of an index with no records.
    const bool everyRow = static_cast<int64_t>(deletion->rows.size()) == rowCount;
    const bool patch = !everyRow && mode_.indexUpkeep().alignedEditPossible();
    auto& doc = *text_.document();
    const int64_t count = static_cast<int64_t>(deletion->rows.size());
    const document::UndoPreflight preflight{doc.history().store().currentCapBytes(),
                                            deletion->weight};
    const auto outcome = mode_.applyDocumentEdit(patch, [&] {
        return doc.applyLineEdits(deletion->sites, count == 1 ? "Delete Row" : "Delete Rows",
                                  text_.editorView().selection(), preflight);
    });
    if (!outcome.applied) {
        messages_.showWarning(doc.editUnavailableMessage("Grid edit", outcome));
        return;
    }
    if (everyRow) {
        // Passes on the former width, at least 1: a table of 5 columns is emptied with 5, one with
        // no expected columns with 1.
        mode_.tableEmptied(std::max<int64_t>(expected, 1));
    } else if (patch) {
        // The order counts: the records leave the index, the upkeep is told, and then the
        // selection is placed using the new row count.
        mode_.index()->removeRows(deletion->rows);
        mode_.indexUpkeep().patched();
        selectRowAfterDelete(deletion->rows.front());
    }
    messages_.showMessage(csvcommands::deletedRowsMessage(count, outcome.undoable));
}

void CSVGridEdits::addRow() {
    if (!mode_.commandGuard(true) || !mode_.index() || !mode_.indexUpkeep().alignedEditPossible())
        return;
    // A table without records has no width of its own beyond what tableWidth() gives, so the blank
    // columns on show are taken into account. With 4 blank columns and a table width of 1, the new
    // row gets 4 empty fields.
    int64_t width = csvcommands::tableWidth(*mode_.index());
    if (mode_.index()->rowCount() == 0 && mode_.blankGridColumns())
        width = std::max(width, *mode_.blankGridColumns());
    if (!mode_.cellCommits().appendRow(std::vector<std::string>(static_cast<size_t>(width))))
        return;
    if (mode_.grid()) {
        // After the append, rowCount() - 1 is the new record. It may have no display row, and the
        // display row may have no rectangle; either way the row stays added and the grid does not
        // scroll.
        if (const auto display =
                mode_.grid()->rows().displayRowForRecord(mode_.index()->rowCount() - 1))
            if (const auto rect = mode_.grid()->rectForDisplayRows({*display, *display}, {0, 0}))
                mode_.grid()->scrollRectToVisible(*rect);
    }
}

void CSVGridEdits::moveRows(const std::vector<int64_t>& rows, int64_t destination,
                            std::function<void()> completion) {
    if (!mode_.commandGuard(true) || !mode_.index()) return;
    const auto move = csvcommands::rowMoveOrder(rows, destination, mode_.index()->rowCount());
    // Without an order there is nothing to move, and the request ends without a message.
    if (!move) return;
    // The new row order keeps such a row last (RowOrder.h); moving it would
    // report a move that did not happen.
    const int64_t last = mode_.index()->rowCount() - 1;
    if (std::ranges::find(rows, last) != rows.end() && mode_.cellCommits().lastRowQuoteUnclosed()) {
        messages_.showWarning(CSVCellCommits::kUnclosedLastRowMoveMessage);
        return;
    }
    // Shared, because the writer and the streaming callback may need the text after this call has
    // returned.
    auto snapshot = std::make_shared<storage::DocumentSnapshot>(text_.document()->snapshot());
    const auto preflight = mode_.undoPreflight();
    const std::string summary = csvcommands::movedRowsSummary(move->movedCount);
    // Taken together with the snapshot so that the record offsets fit the text they are read from,
    // whatever happens to the live index later.
    auto frozen = mode_.index()->frozenView();
    // The document's length, not the number of moved rows, picks the path: a new row order
    // concerns the whole table, even if one row moves.
    if (mode_.tableWriter().fitsInPlace(snapshot->totalLength())) {
        messages_.showMessage("Move Rows (applying)\u2026", true);
        mode_.tableWriter().applyRowOrder(move->order, frozen, snapshot, "Move Rows", summary,
                                          preflight, std::move(completion));
        return;
    }
    // A shared order keeps the callback cheap to copy. The callback moves the vector out, so it is
    // good for a single run.
    auto order = std::make_shared<std::vector<int64_t>>(move->order);
    mode_.tableWriter().offerStream("Move Rows", [this, order, frozen, snapshot, summary] {
        messages_.showMessage("Move Rows (streaming)\u2026", true);
        mode_.tableWriter().streamRowOrder(std::move(*order), frozen, snapshot, "Move Rows",
                                           summary);
    });
}

// ---------------------------------------------------------------------------
// Columns from the grid

void CSVGridEdits::addColumn(int64_t row, std::optional<std::string> typed) {
    if (!mode_.commandGuard(true) || !mode_.index()) {
        // A plain request may end without a word, but text the user has typed must not vanish
        // silently.
        if (typed) messages_.showWarning("Column not added \u2014 the typed value was discarded");
        return;
    }
    const int64_t expected = mode_.index()->stats().expectedColumns;
    if (mode_.index()->rowCount() == 0) {
        // An empty table only shows one more blank column.
        mode_.setBlankGridColumns(std::max(expected, mode_.blankGridColumns().value_or(1)) + 1);
        mode_.updatePositionLabel();
        return;
    }
    // The old column count is the index of the new column: a table with columns 0 to 2 gets column
    // 3. The minimum of 1 matches a table whose records count as one field.
    const int64_t column = std::max<int64_t>(expected, 1);
    // Runs once the rewrite is done, because the target column does not exist before. Typed text
    // goes into the row it was typed in; otherwise editing opens in record 0, where a header's
    // name would stand.
    auto completion = alive_.guard([this, row, column, typed] {
        if (typed)
            mode_.cellCommits().commit(row, column, *typed);
        else
            mode_.cellCommits().editAfterRebuild(csvui::GridCell{0, column});
    });
    mode_.rewrites().runCSVRewrite({"Add Column", std::nullopt, false, false, completion,
                                    csvcommands::appendEmptyFieldTransform()});
}

void CSVGridEdits::deleteColumns(int64_t first, int64_t last) {
    if (!mode_.commandGuard(true) || !mode_.index() || last < first) return;
    const int64_t count = last - first + 1;
    if (mode_.index()->rowCount() == 0) {
        // An empty table has no text to rewrite, so just the number of blank columns shrinks, down
        // to 1 at the least. Deleting 1 of 3 leaves 2; deleting 5 of 2 gives -3, which becomes 1.
        mode_.setBlankGridColumns(
            std::max<int64_t>(mode_.blankGridColumns().value_or(1) - count, 1));
        mode_.updatePositionLabel();
        return;
    }
    // Both ends of the range count. In a table of 4 columns, 1 to 3 is a count of 3 and passes,
    // while 0 to 3 is a count of 4 and is refused.
    if (count >= mode_.index()->stats().expectedColumns) {
        messages_.showWarning("That would delete every column");
        return;
    }
    mode_.rewrites().runCSVRewrite({count == 1 ? "Delete Column" : "Delete Columns", std::nullopt,
                                    false, false, nullptr,
                                    csvcommands::dropFieldsTransform(first, last)});
}

void CSVGridEdits::moveColumns(int64_t first, int64_t last, int64_t destination) {
    if (!mode_.commandGuard(true) || !mode_.index()) return;
    const auto order = csvcommands::columnMovePermutation(mode_.index()->stats().expectedColumns,
                                                          first, last, destination);
    if (!order) return;
    // Column moves always rewrite the table; the state follows afterwards.
    mode_.rewrites().runCSVRewrite(
        {first == last ? "Move Column" : "Move Columns", std::nullopt, false, false,
         alive_.guard([this, order = *order] { remapColumnState(order); }),
         csvcommands::columnOrderTransform(*order)});
}

void CSVGridEdits::remapColumnState(const std::vector<int64_t>& mapping) {
    if (mode_.grid()) {
        mode_.grid()->applyColumnState(mapping);
        // The moved widths take effect when the layout is measured again.
        mode_.grid()->rows().forgetRows();
        mode_.grid()->rebuildColumnLayout();
    }
    // Told even when there is no grid, because the table commands hold column state of their own
    // that must follow the same mapping.
    mode_.tableCommands().followColumnOrder(mapping);
}

// ---------------------------------------------------------------------------
// Header and row commands

void CSVGridEdits::promoteRowToHeader() {
    if (!mode_.commandGuard(true) || !mode_.grid() || !mode_.index()) return;
    if (mode_.grid()->rows().visibleRows()) {
        messages_.showWarning("Clear the row filter before promoting a row");
        return;
    }
    const auto cell = mode_.grid()->selection().selectedCell();
    if (!cell || cell->row >= mode_.index()->rowCount()) {
        messages_.showWarning("Select the row to promote first");
        return;
    }
    const int64_t row = cell->row;
    // Record 0 is already in place, so no edit is needed: at most the header flag is set.
    if (row == 0) {
        if (mode_.hasHeaderRow())
            messages_.showMessage("Row 1 is already the header");
        else
            mode_.setHasHeaderRow(true);
        return;
    }
    // The header flag waits for the completion; set earlier, it would turn the old first row into
    // the header while the move is still pending. If there was a header, it becomes an ordinary
    // row. Record 4 is reported as "Row 5".
    moveRows({row}, 0, alive_.guard([this, row] {
        if (!mode_.hasHeaderRow()) mode_.setHasHeaderRow(true);
        messages_.showMessage("Row " + platform::formatGroupedInteger(row + 1) +
                              " promoted to header \u2014 Ctrl+Z restores");
    }));
}

void CSVGridEdits::addHeaderRow() {
    if (!mode_.commandGuard(true) || !mode_.index() || !mode_.delimiter()) return;
    if (mode_.hasHeaderRow()) {
        messages_.showMessage("Row 1 is already the header");
        return;
    }
    if (mode_.grid() && mode_.grid()->rows().visibleRows()) {
        messages_.showWarning("Clear the row filter before adding a header row");
        return;
    }
    auto& doc = *text_.document();
    const int64_t width = csvcommands::tableWidth(*mode_.index());
    const std::string header =
        csvcommands::generatedHeader(width, mode_.delimiter()->byte, doc.lineEnding());
    // Patching is declined here: the new line at offset 0 becomes record 0 and pushes the others
    // down by one.
    const auto outcome = mode_.applyDocumentEdit(false, [&] {
        return doc.applyEdit(storage::ByteRange{0, 0}, header, text_.editorView().selection());
    });
    if (!outcome.applied) {
        messages_.showWarning(doc.editUnavailableMessage("Add Header Row", outcome));
        return;
    }
    // Set after the edit succeeded, since otherwise a refused edit would turn the first data row
    // into the header.
    mode_.setHasHeaderRow(true);
    if (mode_.grid()) {
        // Remembered rows are numbered as before the insertion, so they are dropped before the
        // grid paints again.
        mode_.grid()->rows().forgetRows();
        mode_.grid()->update();
    }
    text_.refreshStatus();
    messages_.showMessage("Header row added (Column1\u2026Column" + std::to_string(width) + ")" +
                          (outcome.undoable ? std::string(" \u2014 Ctrl+Z removes it")
                                            : std::string(csvcommands::gridUndoSuffix(false))));
}

void CSVGridEdits::renameColumn() {
    if (!mode_.commandGuard(true) || !mode_.grid()) return;
    // A selected column wins over a selected cell; the cell's column is the fallback.
    std::optional<int64_t> column = mode_.grid()->selection().selectedColumn();
    if (!column && mode_.grid()->selection().selectedCell())
        column = mode_.grid()->selection().selectedCell()->col;
    if (!column) {
        messages_.showWarning("Select a column to rename");
        return;
    }
    if (!mode_.hasHeaderRow()) {
        messages_.showWarning("No header row \u2014 CSV \u25B8 Add Header Row creates one to name");
        return;
    }
    // Renaming is an ordinary cell edit in record 0. Editing starts only if the grid could go to
    // that cell.
    if (mode_.grid()->selection().goToCell(0, *column)) mode_.grid()->beginEditing({0, *column});
}

void CSVGridEdits::deleteSelectedRow() {
    if (!mode_.commandGuard(true) || !mode_.index() || !mode_.grid() ||
        !mode_.grid()->selection().selectedCell())
        return;
    const int64_t row = mode_.grid()->selection().selectedCell()->row;
    const auto range = mode_.index()->byteRange(row);
    if (!range) return;
    // With at most one record left, the delete empties the table. deleteRows() handles that case,
    // including the blank columns that remain.
    if (mode_.index()->rowCount() < 2) {
        deleteRows({row});
        return;
    }
    auto& doc = *text_.document();
    const bool patch = mode_.indexUpkeep().alignedEditPossible();
    const auto outcome = mode_.applyDocumentEdit(patch, [&] {
        // Replaces the record's byte range with empty text. The range was read from the index
        // before the edit and is useless after it.
        return doc.applyEdit(storage::ByteRange{static_cast<uint64_t>(range->start),
                                                static_cast<uint64_t>(range->end)},
                             std::string_view(), text_.editorView().selection());
    });
    if (!outcome.applied) {
        messages_.showWarning(doc.editUnavailableMessage("Delete Row", outcome));
        return;
    }
    if (patch) {
        // Same order as in deleteRows(): index, upkeep, selection. Without patching the index
        // still holds the old offsets, so it is rebuilt and the selection is not moved here.
        mode_.index()->removeRows({row});
        mode_.indexUpkeep().patched();
        selectRowAfterDelete(row);
    } else {
        mode_.indexUpkeep().rebuild();
    }
    messages_.showMessage("Deleted row " + std::to_string(row + 1) +
                          std::string(csvcommands::gridUndoSuffix(outcome.undoable)));
}

void CSVGridEdits::insertRow(bool above) {
    if (!mode_.commandGuard(true) || !mode_.index() || !mode_.delimiter() || !mode_.grid() ||
        !mode_.grid()->selection().selectedCell())
        return;
    const int64_t row = mode_.grid()->selection().selectedCell()->row;
    const auto range = mode_.index()->byteRange(row);
    if (!range) return;
    // Below the last record, an open quote would swallow the new line as field text. Inserting
    // above that record is fine, since the new line then stands before the quote.
    if (!above && row == mode_.index()->rowCount() - 1 &&
        mode_.cellCommits().lastRowQuoteUnclosed()) {
        messages_.showWarning(CSVCellCommits::kUnclosedLastRowMessage);
        return;
    }
    auto& doc = *text_.document();
    const int64_t width = csvcommands::tableWidth(*mode_.index());
    // The plan depends on how the record ends, hence its last byte: the end is exclusive, so a
    // record at 10 to 18 passes byte 17. Together with the last-row flag this covers a final
    // record without a line break.
    const auto insertion =
        csvcommands::planRowInsertion(row, *range, above, row == mode_.index()->rowCount() - 1,
                                      doc.snapshot().byte(static_cast<uint64_t>(range->end - 1)),
                                      width, mode_.delimiter()->byte, doc.lineEnding());
    const bool patch = mode_.indexUpkeep().alignedEditPossible();
    const auto outcome = mode_.applyDocumentEdit(patch, [&] {
        return doc.applyEdit(storage::ByteRange{insertion.offset, insertion.offset},
                             insertion.bytes, text_.editorView().selection());
    });
    if (!outcome.applied) {
        messages_.showWarning(doc.editUnavailableMessage("Insert Row", outcome));
        return;
    }
    if (patch) {
        // The new record's number and start come from the plan and not from the selection, as they
        // differ between above and below. The index also needs its field count and the number of
        // inserted bytes by which later records move.
        mode_.index()->insertRow(insertion.newRow, insertion.newRowStart, width,
                                 static_cast<int64_t>(insertion.bytes.size()));
        mode_.indexUpkeep().patched();
    } else {
        mode_.indexUpkeep().rebuild();
    }
    // The message names the selected row as it was numbered before the insertion: with record 4
    // selected, it says above or below row 5.
    messages_.showMessage(std::string("Inserted empty row ") + (above ? "above" : "below") +
                          " row " + std::to_string(row + 1));
}

// ---------------------------------------------------------------------------
// Column view commands

void CSVGridEdits::hideColumn() {
    if (!mode_.grid()) return;
    std::vector<int64_t> columns;
    // The widest selection wins: a column range, then a single column, then the cell's column.
    // Both ends belong to the range, so 2 to 4 hides columns 2, 3 and 4.
    if (const auto& range = mode_.grid()->selection().selectedColumnRange()) {
        for (int64_t c = range->lo; c <= range->hi; ++c) columns.push_back(c);
    } else if (mode_.grid()->selection().selectedColumn()) {
        columns.push_back(*mode_.grid()->selection().selectedColumn());
    } else if (mode_.grid()->selection().selectedCell()) {
        columns.push_back(mode_.grid()->selection().selectedCell()->col);
    } else {
        messages_.showWarning("Select a column to hide");
        return;
    }
    // The grid keeps one column visible: report what it hid, not what was asked.
    const size_t before = mode_.grid()->hiddenColumns().size();
    mode_.grid()->hideColumns(columns);
    // The difference leaves out columns that were hidden before. With 2 hidden at first and 4
    // afterwards, the message reports 2, however many were asked for.
    const auto hidden = static_cast<int64_t>(mode_.grid()->hiddenColumns().size() - before);
    if (hidden == 0) {
        messages_.showWarning("Not hidden \u2014 at least one column stays visible");
        return;
    }
    messages_.showMessage(csvcommands::hiddenColumnsMessage(hidden));
}

void CSVGridEdits::showAllColumns() {
    if (!mode_.grid() || mode_.grid()->hiddenColumns().empty()) return;
    mode_.grid()->setHiddenColumns({});
    messages_.showMessage("All columns visible");
}

void CSVGridEdits::freezeColumns(std::optional<int> tag) {
    if (!mode_.grid()) return;
    // No tag counts as 0, which asks for no frozen columns.
    int64_t requested = tag.value_or(0);
    if (tag && *tag == -1) {
        if (mode_.grid()->selection().selectedColumn()) {
            // Turns a column index into a count: freezing up to column 2 means freezing columns 0,
            // 1 and 2, so 3 are requested.
            requested = *mode_.grid()->selection().selectedColumn() + 1;
        } else if (mode_.grid()->selection().selectedCell()) {
            requested = mode_.grid()->selection().selectedCell()->col + 1;
        } else {
            messages_.showWarning("Select a column to freeze up to");
            return;
        }
    }
    const int64_t frozen = csvcommands::frozenColumnCount(requested, mode_.grid()->columnCount());
    // The comparison uses the count after limiting, so a request that changes nothing causes no
    // repaint. The viewport is updated separately because in Qt it is a widget of its own, which
    // updating the scroll area does not repaint.
    if (frozen != mode_.grid()->frozenLeadingColumns()) {
        mode_.grid()->setFrozenLeadingColumns(frozen);
        mode_.grid()->update();
        mode_.grid()->viewport()->update();
    }
    // The grid always keeps one column scrolling: the count it froze is the
    // one reported.
    messages_.showMessage(csvcommands::frozenColumnsMessage(frozen));
}

void CSVGridEdits::autoFitAllColumns() {
    // Without a record index the grid has no rows to measure. Hidden columns are skipped, so their
    // widths stay as they were for when they are shown again.
    if (mode_.grid() && mode_.grid()->rows().recordIndex()) {
        for (int64_t c = 0; c < mode_.grid()->columnCount(); ++c)
            if (!mode_.grid()->hiddenColumns().count(c)) mode_.grid()->autosizeColumn(c);
    }
    messages_.showMessage("Columns fitted to content");
}

void CSVGridEdits::editCellValue() {
    if (!mode_.grid() || !mode_.grid()->selection().selectedCell()) return;
    // Opens the panel's editor on the selected cell instead of editing in the grid; this method
    // itself changes no text.
    mode_.panels().presentCellEditor(mode_.grid()->selection().selectedCell()->row,
                                     mode_.grid()->selection().selectedCell()->col);
}

}  // namespace tavrin::window
