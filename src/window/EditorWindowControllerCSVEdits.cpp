// The grid's edits in a window: fills, clears and pastes written into the
// fields they target as one many-site edit, row deletes, inserts, appends
// and drags, the header and row commands of the CSV menu and its column view
// commands. Edits inside the table patch the record index in place when it
// is complete and current (row starts moved, rows removed or inserted);
// otherwise the window's own reaction to the edit rebuilds it.

#include <algorithm>

#include "csvcommands/GridEdits.h"
#include "csvcommands/RowCommands.h"
#include "editor/TextInteraction.h"
#include "editor/ui/EditorView.h"
#include "platform/ByteCountFormatter.h"
#include "window/CSVWindowMode.h"
#include "window/EditorWindowController.h"

namespace tavrin::window {

namespace {

// Whether a new value goes into a record the scan marked as breaking the
// quoting rules: its mark may go with the edit, which only a scan can tell.
bool touchesAnomalousRow(const csv::CSVRecordIndex& index,
                         const std::map<int64_t, int64_t>& rowDeltas) {
    // The map is keyed by record number with the byte change as value, so only the keys matter
    // here. An empty map gives false and does not stop a patch.
    return std::ranges::any_of(rowDeltas,
                               [&](const auto& d) { return index.isAnomalous(d.first); });
}

// Order and duplicates pass through unchanged; whatever has to be merged or dropped is left to the
// planner that receives the list.
std::vector<csvcommands::CellValueEdit> valueEdits(const std::vector<csvui::CellEdit>& edits) {
    std::vector<csvcommands::CellValueEdit> out;
    out.reserve(edits.size());
    for (const auto& e : edits) out.push_back({e.row, e.col, e.value});
    return out;
}

}  // namespace

// The list is built on the first call and shared afterwards, so the returned reference stays
// valid. Each name must be spelled exactly as in performEditCommand, because a name listed here
// but not compared there does nothing when it is chosen.
const std::vector<std::string>& CSVWindowMode::editActionNames() {
    static const std::vector<std::string> names = {
        "csvPromoteRowToHeader:", "csvAddHeaderRow:",   "csvRenameColumn:",
        "csvDeleteRow:",          "csvInsertRowAbove:", "csvInsertRowBelow:",
        "csvHideColumn:",         "csvShowAllColumns:", "csvFreezeColumns:",
        "csvAutoFitAllColumns:",  "csvEditCellValue:",
    };
    return names;
}

// The names differ from one another, so at most one branch runs, and an unknown action passes
// through silently. Only the freeze command reads the tag.
void CSVWindowMode::performEditCommand(std::string_view action, std::optional<int> tag) {
    if (action == "csvPromoteRowToHeader:") promoteRowToHeader();
    if (action == "csvAddHeaderRow:") addHeaderRow();
    if (action == "csvRenameColumn:") renameColumn();
    if (action == "csvDeleteRow:") deleteSelectedRow();
    if (action == "csvInsertRowAbove:") insertRow(true);
    if (action == "csvInsertRowBelow:") insertRow(false);
    if (action == "csvHideColumn:") hideColumn();
    if (action == "csvShowAllColumns:") showAllColumns();
    if (action == "csvFreezeColumns:") freezeColumns(tag);
    if (action == "csvAutoFitAllColumns:") autoFitAllColumns();
    if (action == "csvEditCellValue:") editCellValue();
}

// Must run once the grid exists, since each hook is set through it. The closures hold a raw
// pointer to this object plus a weak reference to its life flag; the flag has to be tested before
// any member is touched, because a call may arrive after this object is gone.
void CSVWindowMode::wireEditHooks() {
    std::weak_ptr<bool> alive = alive_;
    grid_->onSetCells = [this, alive](const std::vector<csvui::CellEdit>& edits,
                                      const std::string& actionName) {
        if (!alive.expired()) setCells(edits, actionName);
    };
    // The dropped count comes from the grid and travels along unchanged, so that the final message
    // can add it to the cells the planner drops.
    grid_->onPasteBlock = [this, alive](const std::vector<csvui::CellEdit>& edits,
                                        const std::vector<std::vector<std::string>>& rows,
                                        int64_t dropped) {
        if (!alive.expired()) pasteBlock(edits, rows, dropped, "Paste");
    };
    grid_->onDeleteRows = [this, alive](const std::vector<int64_t>& rows) {
        if (!alive.expired()) deleteRows(rows);
    };
    grid_->onAddRow = [this, alive] {
        if (!alive.expired()) addRow();
    };
    grid_->onMoveRows = [this, alive](const std::vector<int64_t>& rows, int64_t destination) {
        if (!alive.expired()) moveRows(rows, destination);
    };
    // A column added from the grid carries no typed value, so the row number 0 is not used to
    // commit anything; the new column gets a pending edit cell instead.
    grid_->onAddColumn = [this, alive] {
        if (!alive.expired()) addColumn(0, std::nullopt);
    };
    grid_->onDeleteColumns = [this, alive](csvui::ClosedRange columns) {
        if (!alive.expired()) deleteColumns(columns.lo, columns.hi);
    };
    grid_->onMoveColumns = [this, alive](csvui::ClosedRange columns, int64_t destination) {
        if (!alive.expired()) moveColumns(columns.lo, columns.hi, destination);
    };
}

// ---------------------------------------------------------------------------
// The patch protocol

bool CSVWindowMode::alignedEditPossible() const {
    // Callers ask this before the edit, because applying it moves the document's version away from
    // the one the index was built for. A row filter rules a patch out, while having no grid at all
    // does not. When this is false the edit may still go ahead, and only the way the index catches
    // up differs.
    return index_ && index_->isComplete() && builtVersion_ == currentVersion() &&
           !context_.document()->isSaveInProgress() && (!grid_ || !grid_->visibleRows());
}

document::EditOutcome CSVWindowMode::applyDocumentEdit(
    bool patch, const std::function<document::EditOutcome()>& edit,
    const std::function<void(const document::EditOutcome&)>& updateIndex,
    std::optional<storage::Selection> caret) {
    // While the flag is set the window's reaction to the edit leaves the
    // index alone; without it the index is rebuilt after the edit.
    expectAlignedEdit = patch;
    // The edit has to run to its end inside this call, since the flag covers just this one
    // statement and is lowered before the result is even looked at. Otherwise a later, unrelated
    // edit would be taken for one whose index gets patched.
    const document::EditOutcome outcome = edit();
    expectAlignedEdit = false;
    // A refused edit leaves caret, view and status alone; the caller is the one to show the
    // message.
    if (!outcome.applied) return outcome;
    // An index update handed in runs before the caret and the view are touched, so both already
    // find the new row starts. The row and cell edits below pass none: they patch after this
    // returns, and indexPatched then refreshes the status a second time.
    if (updateIndex) updateIndex(outcome);
    if (caret)
        if (auto* view = context_.editorView().editorView())
            view->interaction().setSelection(*caret, true);
    context_.editorView().documentDidChange();
    context_.refreshStatus();
    return outcome;
}

document::EditOutcome CSVWindowMode::replaceWholeText(
    uint64_t length, std::span<const uint8_t> text, const std::string& title,
    std::optional<document::UndoPreflight> preflight) {
    // The length must be that of the current text, because the edit replaces the range from 0 to
    // length and a smaller figure would leave the old tail behind the new text. The caret goes to
    // the start, as old offsets mean nothing in the replaced text.
    auto& doc = *context_.document();
    const auto outcome = applyDocumentEdit(
        false,
        [&] {
            return doc.applyEdit(storage::ByteRange{0, length}, text,
                                 context_.editorView().selection(), preflight);
        },
        {}, storage::Selection{0, 0});
    if (!outcome.applied) showMessage(doc.editUnavailableMessage(title, outcome));
    return outcome;
}

void CSVWindowMode::indexPatched() {
    // Call this only after the index itself has been changed to match the edit. Stamping the
    // current version is what lets the next alignedEditPossible succeed; stamped too early, it
    // would pass off old row starts as current ones.
    oldIndexValidForDisplay = true;
    builtVersion_ = currentVersion();
    if (grid_) {
        // Rows the grid remembers were read at the old offsets, so they are dropped before the
        // repaint and the new column layout can ask for them.
        grid_->forgetRows();
        grid_->update();
        grid_->rebuildColumnLayout();
    }
    updatePositionLabel();
    context_.refreshStatus();
}

// ---------------------------------------------------------------------------
// Cell values

void CSVWindowMode::setCells(const std::vector<csvui::CellEdit>& edits,
                             const std::string& actionName) {
    // All changed cells go into one plan and one document edit, so a fill over many cells either
    // applies as a whole or not at all. The plan is made from the index and a snapshot taken
    // before the edit, which is why both must describe the same text.
    if (!commandGuard(true) || !index_) return;
    auto& doc = *context_.document();
    const auto snapshot = doc.snapshot();
    const auto plan = csvcommands::planCellEdits(valueEdits(edits), *index_, snapshot);
    // Without a site there is nothing to write, so the document is not touched and only the
    // message appears.
    if (plan.sites.empty()) {
        showMessage(csvcommands::noChangesMessage(actionName));
        return;
    }
    // Decided before the edit, while index and text still agree. For example, if a plain value in
    // record 5 grows from "ab" to "abcd", its delta is 2 and the starts from record 6 on move by 2
    // bytes. Without a patch the deltas are not used at all.
    const bool patch = alignedEditPossible() && !touchesAnomalousRow(*index_, plan.rowDeltas);
    // The plan's weight is set against the present undo cap before anything is written. An edit
    // can be applied without being undoable, so the message below reads outcome.undoable instead
    // of assuming it.
    const document::UndoPreflight preflight{doc.undoStore().currentCapBytes(), plan.weight};
    const auto outcome = applyDocumentEdit(patch, [&] {
        return doc.applyLineEdits(plan.sites, actionName, context_.editorView().selection(),
                                  preflight);
    });
    if (!outcome.applied) {
        showMessage(doc.editUnavailableMessage("Grid edit", outcome));
        return;
    }
    if (patch) {
        // Only the starts after the changed rows move: no pass over the
        // rows before the first one, no table of zeros for the others.
        index_->applySparseRowByteDeltas({plan.rowDeltas.begin(), plan.rowDeltas.end()});
        indexPatched();
    }
    showMessage(csvcommands::setCellsMessage(actionName, static_cast<int64_t>(plan.sites.size()),
                                             plan.droppedCount, outcome.undoable));
}

void CSVWindowMode::pasteBlock(const std::vector<csvui::CellEdit>& edits,
                               const std::vector<std::vector<std::string>>& rows,
                               int64_t gridDropped, const std::string& actionName) {
    // A paste arrives in two parts: edits for cells the table already has, and whole rows that go
    // past its end. Both become sites of the same document edit, so they are applied together.
    if (!commandGuard(true) || !index_ || !delimiter_) return;
    // When the grid had to drop everything, there is no edit but there may still be something to
    // tell, depending on the dropped count.
    if (edits.empty() && rows.empty()) {
        if (const auto text = csvcommands::nothingPastedMessage(gridDropped)) showMessage(*text);
        return;
    }
    auto& doc = *context_.document();
    const auto snapshot = doc.snapshot();
    auto plan = csvcommands::planCellEdits(valueEdits(edits), *index_, snapshot);
    // Taken before the appended block joins the sites, as that block is no changed cell. With 6
    // changed cells and 2 new rows the plan ends up with 7 sites, while the message gets 6 and 2.
    const int64_t changedCells = static_cast<int64_t>(plan.sites.size());
    bool patch = false;
    // Only a paste that stays inside the table can be patched: the deltas describe existing
    // records and say nothing about new ones. With rows to append, patch stays false.
    if (rows.empty()) {
        patch = alignedEditPossible() && !touchesAnomalousRow(*index_, plan.rowDeltas);
        if (plan.sites.empty()) return;
    } else {
        // Appended rows are read again by a rebuild.
        const uint64_t length = snapshot.totalLength();
        // The block is built from the length and last byte of the same snapshot, which show
        // whether the text already ends its last line. The length is unsigned, so for an empty
        // text the byte must not be asked for: 0 - 1 would wrap around.
        const std::string block = csvcommands::appendedRowsBlock(
            rows, csvcommands::tableWidth(*index_), delimiter_->byte, doc.lineEnding(), length,
            length > 0 ? snapshot.byte(length - 1) : std::nullopt);
        // An empty range at the end of the text makes this site a pure insertion, and puts it
        // behind the sites inside existing records.
        plan.sites.push_back({{length, length}, std::vector<uint8_t>(block.begin(), block.end())});
        // The weight has to grow with the block before the preflight below copies it, or the undo
        // check would count the cell edits alone.
        plan.weight += static_cast<int64_t>(block.size()) + csvcommands::kSiteUndoOverhead;
    }
    const document::UndoPreflight preflight{doc.undoStore().currentCapBytes(), plan.weight};
    const auto outcome = applyDocumentEdit(patch, [&] {
        return doc.applyLineEdits(plan.sites, actionName, context_.editorView().selection(),
                                  preflight);
    });
    if (!outcome.applied) {
        showMessage(doc.editUnavailableMessage("Grid edit", outcome));
        return;
    }
    if (patch) {
        // Only the starts after the changed rows move: no pass over the
        // rows before the first one, no table of zeros for the others.
        index_->applySparseRowByteDeltas({plan.rowDeltas.begin(), plan.rowDeltas.end()});
        indexPatched();
    }
    // Two sources of dropped cells are added up here: those the grid left out before calling and
    // those the planner could not place.
    showMessage(csvcommands::pasteMessage(changedCells, static_cast<int64_t>(rows.size()),
                                          gridDropped + plan.droppedCount, outcome.undoable));
}

// ---------------------------------------------------------------------------
// Rows from the grid

void CSVWindowMode::selectRowAfterDelete(int64_t firstDeleted) {
    // Expects an index that has already lost the rows, since the row count is read anew. The row
    // that moved up into the gap is selected, or the last one if the gap was at the end: with
    // records 8 and 9 of 10 deleted, 8 remain and min(8, 7) selects record 7.
    if (!grid_) return;
    const int64_t rows = index_->rowCount();
    const int64_t row = std::min(firstDeleted, rows - 1);
    // An empty table gives row -1, and record 0 of a table with a header is the header itself;
    // neither is selected as a data row.
    if (rows == 0 || (row == 0 && hasHeaderRow_)) {
        grid_->clearSelection();
    } else if (const auto display = grid_->displayRowForRecord(row)) {
        grid_->selectRows({*display, *display});
    }
    updatePositionLabel();
    context_.refreshStatus();
}

void CSVWindowMode::deleteRows(const std::vector<int64_t>& rows) {
    // The plan, not the request, decides what is deleted: its row list feeds the count, the index
    // patch and the new selection, and no plan means no edit.
    if (!commandGuard(true) || !index_) return;
    const auto deletion = csvcommands::planRowDeletion(rows, *index_);
    if (!deletion) return;
    // Width and row count are read before the edit, because an index rebuilt from the emptied text
    // could no longer give them.
    const int64_t expected = index_->stats().expectedColumns;
    const int64_t rowCount = index_->rowCount();
    const bool everyRow = static_cast<int64_t>(deletion->rows.size()) == rowCount;
    // Deleting every row is never patched, as there is no row left to move; the rebuild handles
    // the empty text and the branch below resets the grid.
    const bool patch = !everyRow && alignedEditPossible();
    auto& doc = *context_.document();
    const int64_t count = static_cast<int64_t>(deletion->rows.size());
    const document::UndoPreflight preflight{doc.undoStore().currentCapBytes(), deletion->weight};
    const auto outcome = applyDocumentEdit(patch, [&] {
        return doc.applyLineEdits(deletion->sites, count == 1 ? "Delete Row" : "Delete Rows",
                                  context_.editorView().selection(), preflight);
    });
    if (!outcome.applied) {
        showMessage(doc.editUnavailableMessage("Grid edit", outcome));
        return;
    }
    // An emptied table has no header either, so the window's flag and the grid's own copy are both
    // cleared. The column layout is measured again only if the grid really showed a header.
    if (everyRow) {
        // The empty grid keeps as many blank columns as the table had.
        blankGridColumns = std::max<int64_t>(expected, 1);
        hasHeaderRow_ = false;
        if (grid_) {
            grid_->setBlankColumnFallback(*blankGridColumns);
            if (grid_->hasHeaderRow) {
                grid_->hasHeaderRow = false;
                grid_->markLayoutUnmeasured();
                grid_->rebuildColumnLayout();
            }
        }
    } else if (patch) {
        // Order matters: the rows leave the index, then the new version is stamped, and only then
        // can the selection be worked out from the smaller row count.
        index_->removeRows(deletion->rows);
        indexPatched();
        selectRowAfterDelete(deletion->rows.front());
    }
    showMessage(csvcommands::deletedRowsMessage(count, outcome.undoable));
}

void CSVWindowMode::addRow() {
    // Unlike the other row edits this one refuses to run without a current, complete index and an
    // unfiltered grid: afterwards the new record is looked up as the last one in the index, which
    // holds only if that index is kept current.
    if (!commandGuard(true) || !index_ || !alignedEditPossible()) return;
    int64_t width = csvcommands::tableWidth(*index_);
    // An empty table takes at least the number of blank columns the grid shows. After deleting all
    // rows of a four-column table, the first new row therefore gets four empty fields.
    if (index_->rowCount() == 0 && blankGridColumns) width = std::max(width, *blankGridColumns);
    if (!appendRow(std::vector<std::string>(static_cast<size_t>(width)))) return;
    if (grid_) {
        if (const auto display = grid_->displayRowForRecord(index_->rowCount() - 1))
            if (const auto rect = grid_->rectForDisplayRows({*display, *display}, {0, 0}))
                grid_->scrollRectToVisible(*rect);
    }
}

void CSVWindowMode::moveRows(const std::vector<int64_t>& rows, int64_t destination,
                             std::function<void()> completion) {
    // The rows are not cut and pasted; the whole table is written again in a new record order. An
    // order that cannot be made or changes nothing for the planner ends the call silently.
    if (!commandGuard(true) || !index_) return;
    const auto move = csvcommands::rowMoveOrder(rows, destination, index_->rowCount());
    if (!move) return;
    // Text, undo figures and record positions are fixed here together, because the work below
    // reads the records by these positions. The shared pointer keeps the snapshot alive for as
    // long as that work needs it.
    auto snapshot = std::make_shared<storage::DocumentSnapshot>(context_.document()->snapshot());
    const auto preflight = undoPreflight();
    const std::string summary = csvcommands::movedRowsSummary(move->movedCount);
    auto frozen = index_->frozenView();
    // The size of the text chooses the path. Up to the limit the new order is applied to the
    // document itself, and only this path takes the completion along; above it the result is
    // offered as a stream.
    if (static_cast<int64_t>(snapshot->totalLength()) <= inPlaceLimitBytes) {
        showMessage("Move Rows (applying)\u2026", true);
        applyRowOrder(move->order, frozen, snapshot, "Move Rows", summary, preflight,
                      std::move(completion));
        return;
    }
    // The order sits behind a shared pointer so that copies of the callback share one list. The
    // callback moves the list out when it runs, so it can do its work only once.
    auto order = std::make_shared<std::vector<int64_t>>(move->order);
    offerStream("Move Rows", [this, order, frozen, snapshot, summary] {
        showMessage("Move Rows (streaming)\u2026", true);
        streamRowOrder(std::move(*order), frozen, snapshot, "Move Rows", summary);
    });
}

// ---------------------------------------------------------------------------
// Columns from the grid

void CSVWindowMode::addColumn(int64_t row, std::optional<std::string> typed) {
    // A typed value that cannot be placed is reported as discarded, so the user does not believe
    // it was stored; without one the refusal stays silent here.
    if (!commandGuard(true) || !index_) {
        if (typed) showMessage("Column not added \u2014 the typed value was discarded");
        return;
    }
    const int64_t expected = index_->stats().expectedColumns;
    // No bytes are written in this case: with 3 blank columns shown and none expected, the count
    // becomes 4 and the document stays empty.
    if (index_->rowCount() == 0) {
        // An empty table only shows one more blank column.
        blankGridColumns = std::max(expected, blankGridColumns.value_or(1)) + 1;
        if (grid_) grid_->setBlankColumnFallback(*blankGridColumns);
        updatePositionLabel();
        return;
    }
    // Columns count from 0, so the old width is the number of the new column: a table with columns
    // 0 to 3 gets column 4.
    const int64_t column = std::max<int64_t>(expected, 1);
    std::weak_ptr<bool> alive = alive_;
    // The new field exists only once the rewrite is done, so the typed value is committed from the
    // completion. Without a value, the header or first row's new cell is noted for editing
    // instead.
    auto completion = [this, alive, row, column, typed] {
        if (alive.expired()) return;
        if (typed)
            commitCellEdit(row, column, *typed);
        else
            pendingEditCell = csvui::GridCell{0, column};
    };
    runCSVRewrite({"Add Column", std::nullopt, false, false, completion,
                   csvcommands::appendEmptyFieldTransform()});
}

void CSVWindowMode::deleteColumns(int64_t first, int64_t last) {
    // Both ends of the range are included, so 2 to 4 means three columns; a reversed range is
    // ignored.
    if (!commandGuard(true) || !index_ || last < first) return;
    const int64_t count = last - first + 1;
    // Only the blank column count shrinks here, and never below 1: 3 columns less 2 leaves 1, and
    // less 5 leaves 1 as well.
    if (index_->rowCount() == 0) {
        blankGridColumns = std::max<int64_t>(blankGridColumns.value_or(1) - count, 1);
        if (grid_) grid_->setBlankColumnFallback(*blankGridColumns);
        updatePositionLabel();
        return;
    }
    // Compared with the expected width, so a range covering all of it is refused before any row is
    // rewritten: in a four-column table, 0 to 3 counts 4 and stops here.
    if (count >= index_->stats().expectedColumns) {
        showMessage("That would delete every column");
        return;
    }
    runCSVRewrite({count == 1 ? "Delete Column" : "Delete Columns", std::nullopt, false, false,
                   nullptr, csvcommands::dropFieldsTransform(first, last)});
}

void CSVWindowMode::moveColumns(int64_t first, int64_t last, int64_t destination) {
    // The same permutation drives the rewrite of the fields and, through the completion, the state
    // kept per column. Remapping before the rewrite is done would attach widths, types and the
    // sort to the wrong columns.
    if (!commandGuard(true) || !index_) return;
    const auto order = csvcommands::columnMovePermutation(index_->stats().expectedColumns, first,
                                                          last, destination);
    if (!order) return;
    std::weak_ptr<bool> alive = alive_;
    // Column moves always rewrite the table; the state follows afterwards.
    runCSVRewrite({first == last ? "Move Column" : "Move Columns", std::nullopt, false, false,
                   [this, alive, order = *order] {
                       if (!alive.expired()) remapColumnState(order);
                   },
                   csvcommands::columnOrderTransform(*order)});
}

void CSVWindowMode::remapColumnState(const std::vector<int64_t>& mapping) {
    // Grid state, type overrides and header sort all take the same mapping and must change
    // together. The last two belong to the window and are remapped even when there is no grid.
    if (grid_) {
        grid_->applyColumnState(mapping);
        // The moved widths take effect when the layout is measured again.
        grid_->forgetRows();
        grid_->rebuildColumnLayout();
    }
    columnTypeOverrides = csvcommands::remapColumnTypes(columnTypeOverrides, mapping);
    headerSort = csvcommands::remapHeaderSort(headerSort, mapping);
}

// ---------------------------------------------------------------------------
// Header and row commands

void CSVWindowMode::promoteRowToHeader() {
    // Promotion is a row move to position 0 followed by turning the header flag on; no separate
    // kind of edit is needed.
    if (!commandGuard(true) || !grid_ || !index_) return;
    if (grid_->visibleRows()) {
        showMessage("Clear the row filter before promoting a row");
        return;
    }
    const auto cell = grid_->selectedCell();
    // The selected cell can lie past the last record, so its row is checked against the index
    // before it is used.
    if (!cell || cell->row >= index_->rowCount()) {
        showMessage("Select the row to promote first");
        return;
    }
    const int64_t row = cell->row;
    // The first row is already in place, so no text changes: at most the flag does.
    if (row == 0) {
        if (hasHeaderRow_)
            showMessage("Row 1 is already the header");
        else
            setHasHeaderRow(true);
        return;
    }
    std::weak_ptr<bool> alive = alive_;
    // The flag is switched on only after the move, when the promoted record really is the first
    // one. The message names the old place counted from 1, so record 4 is reported as row 5.
    moveRows({row}, 0, [this, alive, row] {
        if (alive.expired()) return;
        if (!hasHeaderRow_) setHasHeaderRow(true);
        showMessage("Row " + platform::formatGroupedInteger(row + 1) +
                    " promoted to header \u2014 Ctrl+Z restores");
    });
}

void CSVWindowMode::addHeaderRow() {
    // The generated names are inserted in front of the whole text, which shifts every record; the
    // index is therefore left to a rebuild and not patched.
    if (!commandGuard(true) || !index_ || !delimiter_) return;
    if (hasHeaderRow_) {
        showMessage("Row 1 is already the header");
        return;
    }
    if (grid_ && grid_->visibleRows()) {
        showMessage("Clear the row filter before adding a header row");
        return;
    }
    auto& doc = *context_.document();
    const int64_t width = csvcommands::tableWidth(*index_);
    const std::string header =
        csvcommands::generatedHeader(width, delimiter_->byte, doc.lineEnding());
    const auto outcome = applyDocumentEdit(false, [&] {
        return doc.applyEdit(storage::ByteRange{0, 0}, header, context_.editorView().selection());
    });
    if (!outcome.applied) {
        showMessage(doc.editUnavailableMessage("Add Header Row", outcome));
        return;
    }
    // Set only after the edit was applied. Doing it earlier, or after a refusal, would turn the
    // first data row into the header.
    setHasHeaderRow(true);
    if (grid_) {
        grid_->forgetRows();
        grid_->update();
    }
    context_.refreshStatus();
    showMessage("Header row added (Column1\u2026Column" + std::to_string(width) + ")" +
                (outcome.undoable ? std::string(" \u2014 Ctrl+Z removes it")
                                  : std::string(csvcommands::gridUndoSuffix(false))));
}

void CSVWindowMode::renameColumn() {
    // Renaming is ordinary cell editing in record 0: this method only picks the column, a selected
    // column before the selected cell's one, and opens the editor there. It writes nothing itself.
    if (!commandGuard(true) || !grid_) return;
    std::optional<int64_t> column = grid_->selectedColumn();
    if (!column && grid_->selectedCell()) column = grid_->selectedCell()->col;
    if (!column) {
        showMessage("Select a column to rename");
        return;
    }
    if (!hasHeaderRow_) {
        showMessage("No header row \u2014 CSV \u25B8 Add Header Row creates one to name");
        return;
    }
    // Editing begins only if the grid could go to the header cell; otherwise the command ends
    // without a change.
    if (grid_->goToCell(0, *column)) grid_->beginEditing({0, *column});
}

void CSVWindowMode::deleteSelectedRow() {
    if (!commandGuard(true) || !index_ || !grid_ || !grid_->selectedCell()) return;
    const int64_t row = grid_->selectedCell()->row;
    const auto range = index_->byteRange(row);
    if (!range) return;
    // The last remaining row goes through deleteRows, which also clears the header state and keeps
    // the blank columns of the emptied table.
    if (index_->rowCount() < 2) {
        deleteRows({row});
        return;
    }
    auto& doc = *context_.document();
    const bool patch = alignedEditPossible();
    const auto outcome = applyDocumentEdit(patch, [&] {
        // The record's whole byte range is replaced by nothing. The same range must come from the
        // index before the edit, as the row number names another record afterwards.
        return doc.applyEdit(storage::ByteRange{static_cast<uint64_t>(range->start),
                                                static_cast<uint64_t>(range->end)},
                             std::string_view(), context_.editorView().selection());
    });
    if (!outcome.applied) {
        showMessage(doc.editUnavailableMessage("Delete Row", outcome));
        return;
    }
    if (patch) {
        index_->removeRows({row});
        indexPatched();
        selectRowAfterDelete(row);
    } else {
        rebuildIndex();
    }
    showMessage("Deleted row " + std::to_string(row + 1) +
                std::string(csvcommands::gridUndoSuffix(outcome.undoable)));
}

void CSVWindowMode::insertRow(bool above) {
    // A selected cell is required, and its record must have a byte range, because the new row is
    // placed relative to that record.
    if (!commandGuard(true) || !index_ || !delimiter_ || !grid_ || !grid_->selectedCell()) return;
    const int64_t row = grid_->selectedCell()->row;
    const auto range = index_->byteRange(row);
    if (!range) return;
    auto& doc = *context_.document();
    const int64_t width = csvcommands::tableWidth(*index_);
    // The last record may lack a line ending, so the planner is told whether this is the last one
    // and which byte it ends with. That byte sits at end - 1, as the range excludes its end.
    const auto insertion =
        csvcommands::planRowInsertion(row, *range, above, row == index_->rowCount() - 1,
                                      doc.snapshot().byte(static_cast<uint64_t>(range->end - 1)),
                                      width, delimiter_->byte, doc.lineEnding());
    const bool patch = alignedEditPossible();
    const auto outcome = applyDocumentEdit(patch, [&] {
        return doc.applyEdit(storage::ByteRange{insertion.offset, insertion.offset},
                             insertion.bytes, context_.editorView().selection());
    });
    if (!outcome.applied) {
        showMessage(doc.editUnavailableMessage("Insert Row", outcome));
        return;
    }
    if (patch) {
        // The index needs the new row's number and start as well as the number of inserted bytes,
        // by which the later starts move. In a three-column table an empty row such as ",," plus a
        // one-byte line ending is 3 bytes long.
        index_->insertRow(insertion.newRow, insertion.newRowStart, width,
                          static_cast<int64_t>(insertion.bytes.size()));
        indexPatched();
    } else {
        rebuildIndex();
    }
    showMessage(std::string("Inserted empty row ") + (above ? "above" : "below") + " row " +
                std::to_string(row + 1));
}

// ---------------------------------------------------------------------------
// Column view commands

void CSVWindowMode::hideColumn() {
    // Hiding changes the view alone, so no edit guard is asked. The widest selection wins: a
    // column range, then a single column, then the column of the selected cell.
    if (!grid_) return;
    std::vector<int64_t> columns;
    if (const auto& range = grid_->selectedColumnRange()) {
        for (int64_t c = range->lo; c <= range->hi; ++c) columns.push_back(c);
    } else if (grid_->selectedColumn()) {
        columns.push_back(*grid_->selectedColumn());
    } else if (grid_->selectedCell()) {
        columns.push_back(grid_->selectedCell()->col);
    } else {
        showMessage("Select a column to hide");
        return;
    }
    // The grid keeps one column visible: report what it hid, not what was asked.
    const size_t before = grid_->hiddenColumns().size();
    grid_->hideColumns(columns);
    // The difference in set size leaves out columns that were hidden before: going from 1 hidden
    // column to 3 reports 2, even if three were asked for.
    const auto hidden = static_cast<int64_t>(grid_->hiddenColumns().size() - before);
    if (hidden == 0) {
        showMessage("Not hidden \u2014 at least one column stays visible");
        return;
    }
    showMessage(csvcommands::hiddenColumnsMessage(hidden));
}

void CSVWindowMode::showAllColumns() {
    if (!grid_ || grid_->hiddenColumns().empty()) return;
    grid_->setHiddenColumns({});
    showMessage("All columns visible");
}

void CSVWindowMode::freezeColumns(std::optional<int> tag) {
    if (!grid_) return;
    // A tag of -1 means up to the selection, any other tag is the count itself, and no tag means
    // 0. Columns count from 0, so selecting column 2 asks for 3 frozen columns.
    int64_t requested = tag.value_or(0);
    if (tag && *tag == -1) {
        if (grid_->selectedColumn()) {
            requested = *grid_->selectedColumn() + 1;
        } else if (grid_->selectedCell()) {
            requested = grid_->selectedCell()->col + 1;
        } else {
            showMessage("Select a column to freeze up to");
            return;
        }
    }
    const int64_t frozen = csvcommands::frozenColumnCount(requested, grid_->columnCount());
    // Repainting is needed only when the count changes, but the message below appears either way.
    if (frozen != grid_->frozenLeadingColumns) {
        grid_->frozenLeadingColumns = frozen;
        grid_->update();
        grid_->viewport()->update();
    }
    // The grid always keeps one column scrolling: the count it froze is the
    // one reported.
    showMessage(csvcommands::frozenColumnsMessage(frozen));
}

void CSVWindowMode::autoFitAllColumns() {
    if (grid_ && grid_->recordIndex) {
        // Hidden columns are skipped and keep the width they had.
        for (int64_t c = 0; c < grid_->columnCount(); ++c)
            if (!grid_->hiddenColumns().count(c)) grid_->autosizeColumn(c);
    }
    showMessage("Columns fitted to content");
}

void CSVWindowMode::editCellValue() {
    if (!grid_ || !grid_->selectedCell()) return;
    presentCellEditor(grid_->selectedCell()->row, grid_->selectedCell()->col);
}

}  // namespace tavrin::window
