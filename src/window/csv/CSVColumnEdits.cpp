// The CSV menu's column edits (see CSVColumnEdits.h).

#include "window/csv/CSVColumnEdits.h"
#include "window/csv/CSVCellCommits.h"
#include "window/csv/CSVIndexUpkeep.h"

#include <algorithm>
#include <tuple>

#include <QMainWindow>
#include "csv/ByteSource.h"
#include "csvcommands/AlignedColumns.h"
#include "csvcommands/ColumnEdits.h"
#include "csvui/CSVGridView.h"
#include "document/TavrinDocument.h"
#include "editor/TextInteraction.h"
#include "editor/ui/EditorView.h"
#include "platform/Queues.h"
#include "storage/BackgroundRelease.h"
#include "window/DocumentJobs.h"
#include "window/WindowDialogs.h"
#include "window/WindowPane.h"
#include "window/csv/CSVGridEdits.h"
#include "window/csv/CSVRewrites.h"
#include "window/csv/CSVWindowMode.h"

namespace tavrin::window {

namespace {

using Snapshot = std::shared_ptr<const storage::DocumentSnapshot>;

constexpr int kDialogFieldWidth = 220;

// An aligned column plan and its prepared edit, as the worker hands them
// back. The plan (a start and a field count per row, and the index's new
// row table) and an unused edit (a piece list of a site per row) are freed
// off the main thread, whether or not the result was applied.
struct PreparedColumnPlan {
    std::shared_ptr<csvcommands::AlignedColumnPlan> plan;
    std::shared_ptr<document::TavrinDocument::PreparedCompactEdits> prepared;

    // Declaring the destructor suppresses the implicit move, so it is spelled out. A move leaves
    // the source's pointers null, and its destructor then returns at once: the data is released by
    // the last holder only.
    PreparedColumnPlan() = default;
    PreparedColumnPlan(PreparedColumnPlan&&) = default;
    PreparedColumnPlan& operator=(PreparedColumnPlan&&) = delete;
    ~PreparedColumnPlan() {
        if (!plan) return;
        // Each size is read into a local before the move that empties what it measures, and the
        // patch is handed over before the plan that contains it.
        const size_t patchBytes = plan->indexPatch.memoryBytes();
        storage::releaseInBackground(std::move(plan->indexPatch), patchBytes);
        const size_t planBytes = plan->byteDeltas.capacity() * 8 +
                                 plan->newFieldCounts.capacity() * 2 +
                                 plan->base.rowStarts.capacity() * 8;
        storage::releaseInBackground(std::move(plan), planBytes);
        // There is no list when nothing was prepared, as for a plan without sites or a cancelled
        // job.
        if (prepared && prepared->table.list) {
            auto& list = prepared->table.list;
            const size_t bytes = list->pieceCount() * sizeof(storage::Piece);
            storage::releaseInBackground(std::move(list), bytes);
        }
    }
};

// A replay prepared on a worker. The unused piece list and index patch of a
// replay that is not committed are freed off the main thread.
struct PreparedReplay {
    std::shared_ptr<CSVColumnEdits::BackgroundReplay> work;

    PreparedReplay() = default;
    PreparedReplay(PreparedReplay&&) = default;
    PreparedReplay& operator=(PreparedReplay&&) = delete;
    ~PreparedReplay() {
        if (!work) return;
        // A reference into the shared work: moving from it empties the replay itself, although the
        // job's closure may still hold `work`. Once finishBackgroundReplay() has handed the replay
        // over, little or nothing is left to free here.
        auto& list = work->replay.edits.table.list;
        const size_t bytes = list ? list->pieceCount() * sizeof(storage::Piece) : 0;
        storage::releaseInBackground(std::move(list), bytes);
        const size_t patchBytes = work->indexPatch.memoryBytes();
        storage::releaseInBackground(std::move(work->indexPatch), patchBytes);
    }
};

}  // namespace

CSVColumnEdits::CSVColumnEdits(CSVWindowMode& mode, WindowText& text, WindowMessages& messages,
                               WindowJobs& jobs, WindowShell& shell)
    : mode_(mode), text_(text), messages_(messages), windowJobs_(jobs), shell_(shell) {}

CSVColumnEdits::~CSVColumnEdits() {}

platform::ActionSpecs CSVColumnEdits::actionSpecs() {
    static constexpr platform::ActionSpec kSpecs[] = {
        {kInsertColumnAction, "Insert Column"},
        {kDeleteColumnAction, "Delete Column"},
        {kMoveColumnLeftAction, "Move Column Left"},
        {kMoveColumnRightAction, "Move Column Right"},
        {kSplitColumnAction, "Split Column\u2026"},
        {kCombineWithNextColumnAction, "Combine with Next Column\u2026"},
        {kInsertSequentialNumbersAction, "Insert Sequential Numbers\u2026"},
        {kRemoveEmbeddedNewlinesAction, "Remove Embedded Newlines\u2026"},
    };
    return kSpecs;
}

// Ties each command's name to a judge, which decides from the menu state whether it is enabled,
// and to the method that runs it. The handler reaches this object through the mode it is given, so
// no `this` is captured.
void CSVColumnEdits::registerActions(CSVActionRegistrar& registrar) {
    // The commands on a column need its column or a cell of it; the others
    // act on the whole table.
    const auto onColumn = [](const CSVMenuState& state, int) {
        return ActionState{state.editable && state.columnOrCell};
    };
    // Needs no selection: numbering falls back to column 0 when nothing is selected, and newline
    // removal covers the whole table.
    const auto onTable = [](const CSVMenuState& state, int) { return ActionState{state.editable}; };
    using Run = void (*)(CSVColumnEdits&);
    // The lambdas capture nothing, which lets them convert to the plain function pointer `Run`. A
    // command that needs state of its own cannot be added in this form.
    const std::tuple<std::string_view, CSVActionRegistrar::Judge, Run> commands[] = {
        {kInsertColumnAction, onColumn, [](CSVColumnEdits& edits) { edits.insertColumn(); }},
        {kDeleteColumnAction, onColumn, [](CSVColumnEdits& edits) { edits.deleteColumn(); }},
        {kMoveColumnLeftAction, onColumn, [](CSVColumnEdits& edits) { edits.moveColumn(false); }},
        {kMoveColumnRightAction, onColumn, [](CSVColumnEdits& edits) { edits.moveColumn(true); }},
        {kSplitColumnAction, onColumn, [](CSVColumnEdits& edits) { edits.splitColumn(); }},
        {kCombineWithNextColumnAction, onColumn,
         [](CSVColumnEdits& edits) { edits.combineWithNextColumn(); }},
        {kInsertSequentialNumbersAction, onTable,
         [](CSVColumnEdits& edits) { edits.insertSequentialNumbers(); }},
        {kRemoveEmbeddedNewlinesAction, onTable,
         [](CSVColumnEdits& edits) { edits.removeEmbeddedNewlines(); }},
    };
    for (const auto& [name, judge, perform] : commands) {
        // `run` is copied into the handler because the table is local and gone once this method
        // returns. The handler's number is ignored, as these commands take no argument.
        registrar.add(name, judge,
                      [run = perform](CSVWindowMode& mode, int) { run(mode.columnEdits()); });
    }
}

// ---------------------------------------------------------------------------
// Aligned edits

void CSVColumnEdits::applyAlignedColumnPlan(std::string title,
                                            csvcommands::AlignedPlanBuilder build,
                                            std::function<void()> completion) {
    if (!mode_.index()) return;
    auto& doc = *text_.document();
    // The plan and the edit's whole preparation (piece list, removed bytes,
    // line report) run off the main thread on the same snapshot; the main
    // thread only commits the result.
    auto base =
        std::make_shared<const document::TavrinDocument::CompactEditBase>(doc.compactEditBase());
    // Built from the pieces and lines of `base`, so the plan's offsets and the edit prepared from
    // them refer to exactly the same text.
    Snapshot snapshot = std::make_shared<storage::DocumentSnapshot>(base->pieces, base->lines);
    // Read here because the worker is given values and shared pointers, not the live document.
    const int64_t capAtStart = doc.history().store().currentCapBytes();
    // Holding the pointer keeps this index alive for the worker even if the mode replaces its own
    // meanwhile; finishAlignedColumnPlan() compares the two pointers to notice that.
    std::shared_ptr<csv::CSVRecordIndex> index = mode_.index();
    messages_.showMessage(title + "\u2026", true);
    JobOptions options;
    options.from = snapshot;
    windowJobs_.jobs().runJob(
        title,
        [base, snapshot, capAtStart, index, build = std::move(build)](
            const storage::DocumentSnapshot&, const platform::CancellationToken& cancel,
            JobProgress& progress) {
            PreparedColumnPlan result;
            // Reading through this source ties the planning to the job: it carries the
            // cancellation token and reports progress as a fraction.
            const csv::InterruptibleByteSource source(
                *snapshot, &cancel, [&progress](double fraction) { progress.report(fraction); });
            result.plan = std::make_shared<csvcommands::AlignedColumnPlan>(build(*index, source));
            // The record index's new row table is worked out here too: the
            // commit only swaps it in.
            if (!cancel.isCancelled()) csvcommands::prepareIndexPatch(*result.plan);
            result.prepared = std::make_shared<document::TavrinDocument::PreparedCompactEdits>();
            // The sites are moved out of the plan here, so this has to stay after
            // prepareIndexPatch(), which is given the whole plan. With no sites `prepared` stays
            // blank, and the finishing step reports "no changes". The last argument says whether
            // the plan's weight fitted the undo cap when the job began.
            if (!result.plan->sites.empty() && !cancel.isCancelled()) {
                *result.prepared = document::TavrinDocument::prepareCompactEdits(
                    *base, std::move(result.plan->sites), capAtStart >= result.plan->weight);
            }
            return result;
        },
        // The window's runner applies the plan only while the window (and
        // with it this object) is open and the document still has the text
        // the plan was made from.
        [this, index, title, completion = std::move(completion)](PreparedColumnPlan result) {
            finishAlignedColumnPlan(title, *result.plan, *result.prepared, index, completion);
        },
        options);
}

// Main-thread half of an aligned edit: commits the prepared sites, brings the record index along
// by patch or rebuild, remembers the undo step, then refreshes the grid and runs the completion.
// The early returns leave the completion unrun, so column state is not remapped for an edit that
// did not happen.
void CSVColumnEdits::finishAlignedColumnPlan(
    const std::string& title, csvcommands::AlignedColumnPlan& plan,
    document::TavrinDocument::PreparedCompactEdits& prepared,
    const std::shared_ptr<csv::CSVRecordIndex>& index, const std::function<void()>& completion) {
    if (plan.editedRows == 0 || !prepared.sites) {
        messages_.showMessage(title + ": no changes");
        return;
    }
    auto& doc = *text_.document();
    // The cap is read again, as it may have changed while the worker ran.
    const document::UndoPreflight preflight{doc.history().store().currentCapBytes(), plan.weight};
    // Counted before the commit, because `prepared` is moved into it and its sites cannot be
    // relied on afterwards. The weak pointer below is taken early for the same reason.
    const auto siteCount = static_cast<int64_t>(prepared.sites->size());
    // The undo step keeps these very sites when it takes every one of them.
    std::weak_ptr<const storage::CompactSites> entrySites = prepared.sites;
    const auto outcome = mode_.applyDocumentEdit(true, [&] {
        return doc.commitCompactEdits(std::move(prepared), title, text_.editorView().selection(),
                                      preflight);
    });
    if (outcome.status == document::EditStatus::refusedDocumentChanged) {
        messages_.showWarning(platform::documentChangedMessage(title));
        return;
    }
    if (!outcome.applied) {
        messages_.showWarning(doc.editUnavailableMessage(title, outcome));
        return;
    }
    // The patch describes every site applied to the text of the index it
    // was prepared from; an index changed since, or anything else, is read
    // again.
    const bool patched = index == mode_.index() && outcome.sitesApplied == siteCount &&
                         index->commitRowPatch(plan.indexPatch);
    // commitRowPatch() stands last in the condition, so the index is touched only when it is the
    // one the patch was made from and every site went in. With 1000 sites prepared and 999
    // applied, the index is rebuilt instead.
    if (patched) {
        mode_.indexUpkeep().markCurrent();
    } else {
        mode_.indexUpkeep().rebuild();
    }
    if (outcome.undoable && outcome.sitesApplied == siteCount)
        rememberAlignedEntry(std::move(entrySites), plan.expectedColumnsDelta);
    if (mode_.grid()) {
        mode_.grid()->rows().forgetRows();
        mode_.grid()->rebuildColumnLayout();
    }
    // Runs after the index and the grid follow the new text, since a completion may remap columns
    // or commit a value into the new one.
    if (completion) completion();
    messages_.showMessage(csvcommands::alignedResultMessage(title, plan.editedRows,
                                                            plan.skippedRows, outcome.undoable));
    mode_.updatePositionLabel();
    text_.refreshStatus();
}

// Kept by weak pointer, so remembering a step does not hold its sites in memory after the undo
// store has let them go. The delta is what a later replay needs to patch the index.
void CSVColumnEdits::rememberAlignedEntry(std::weak_ptr<const storage::CompactSites> sites,
                                          int64_t fieldDelta) {
    // Steps the undo store has dropped are forgotten.
    std::erase_if(alignedEntries_, [](const auto& entry) { return entry.first.expired(); });
    alignedEntries_.emplace_back(std::move(sites), fieldDelta);
}

std::optional<int64_t> CSVColumnEdits::alignedEntryDelta(
    const std::shared_ptr<const storage::CompactSites>& sites) const {
    // Matched by identity, not by content: two steps with equal sites remain distinct. No match
    // means the step was not recorded as a full aligned edit, and its replay goes without an index
    // patch.
    for (const auto& [entry, delta] : alignedEntries_)
        if (entry.lock() == sites) return delta;
    return std::nullopt;
}

// Undo and Redo of a column edit of a large table replay millions of sites:
// the replay is prepared on a worker from the document as it is now and
// committed in one short step, like the edit itself; an edit meanwhile
// cancels it. For an aligned column edit the record index's new table is
// worked out beside it and swapped in at the commit, as after the edit.
bool CSVColumnEdits::routeBackgroundReplay(bool isUndo) {
    // True means the request was dealt with here, if only by a warning; false leaves it to the
    // caller's usual replay. Nothing has been changed when false is returned.
    const std::string title = isUndo ? "Undo" : "Redo";
    // One replay at a time: the flag is set before the job starts and cleared either by
    // finishBackgroundReplay() or by the job's `dropped` callback. Any new way out of the job has
    // to clear it too, or Undo and Redo would be refused from then on.
    if (replayRunning_) {
        messages_.showWarning(
            title + " is unavailable until the last one finishes \u2014 try again in a moment");
        return true;
    }
    auto& doc = *text_.document();
    const size_t sites = doc.history().compactReplaySites(isUndo);
    // Zero sites means there is no compact step to replay; a count below the threshold is left to
    // the usual path. A count equal to the threshold already goes to the worker.
    if (sites == 0 || sites < backgroundReplaySites_) return false;
    auto replay = doc.history().compactReplayBase(isUndo);
    if (!replay) return false;
    auto work = std::make_shared<BackgroundReplay>();
    work->replay = std::move(*replay);
    // The index and the delta are set together, so a delta guarantees the worker an index to copy.
    // Without a delta only the text's replay is prepared.
    if (mode_.indexUpkeep().alignedEditPossible()) {
        work->index = mode_.index();
        work->fieldDelta = alignedEntryDelta(work->replay.entrySites);
    }
    replayRunning_ = true;
    messages_.showMessage(title + "\u2026", true);
    // A replay dropped unapplied (cancelled, or the text changed) lets the
    // next Undo or Redo in.
    JobOptions options;
    options.dropped = [this] { replayRunning_ = false; };
    windowJobs_.jobs().runJob(
        title,
        [work](const storage::DocumentSnapshot&, const platform::CancellationToken& cancel,
               JobProgress&) {
            PreparedReplay result;
            result.work = work;
            if (cancel.isCancelled()) return result;
            // The text's replay and the index's patch are worked out side by side.
            platform::concurrentPerform(work->fieldDelta ? 2 : 1, [&work](size_t part) {
                // Both parts work on the same `work` at the same time. Part 1 reads the replay's
                // entry sites and direction, so part 0 must leave those two alone; each part
                // writes a result of its own.
                if (part == 0) {
                    document::DocumentHistory::prepareCompactReplay(work->replay);
                    return;
                }
                // Works on a copy of the row table, which leaves the live index as it is until the
                // commit.
                work->indexPatch = csvcommands::prepareReplayIndexPatch(
                    work->index->copyRows(true), *work->replay.entrySites, work->replay.undo,
                    *work->fieldDelta);
            });
            return result;
        },
        [this, title](PreparedReplay result) { finishBackgroundReplay(*result.work, title); },
        std::move(options));
    return true;
}

// Main-thread half of a background replay: commits the text, then swaps in the index patch if it
// still applies. prepareUndoRedo() and undoRedoApplied() enclose the commit and are both called
// even when it is refused, so the early returns belong after them.
void CSVColumnEdits::finishBackgroundReplay(BackgroundReplay& work, const std::string& title) {
    replayRunning_ = false;
    auto& doc = *text_.document();
    auto& replay = work.replay;
    // Read before the commit moves the replay away.
    const bool isUndo = replay.undo;
    mode_.indexUpkeep().prepareUndoRedo(isUndo);
    // The patch describes the replay of the index it was prepared from, on
    // the text it indexed: anything else is scanned again after the replay.
    const bool patch = work.indexPatch.valid && work.index == mode_.index() &&
                       mode_.indexUpkeep().alignedEditPossible();
    // Set for the length of the commit only: left on, it would make a later, ordinary edit count
    // as an aligned one.
    mode_.indexUpkeep().setExpectAlignedEdit(patch);
    const auto outcome = doc.history().commitCompactReplay(std::move(replay));
    mode_.indexUpkeep().setExpectAlignedEdit(false);
    if (patch && outcome.status == document::EditStatus::applied && outcome.selection) {
        // A patch that does not go in leaves the index describing the text before the replay, so
        // its rows may no longer be used for display.
        if (mode_.index()->commitRowPatch(work.indexPatch)) {
            mode_.indexUpkeep().markCurrent();
            if (mode_.grid()) {
                mode_.grid()->rows().forgetRows();
                mode_.grid()->rebuildColumnLayout();
            }
        } else {
            mode_.indexUpkeep().setOldIndexValidForDisplay(false);
        }
    }
    mode_.indexUpkeep().undoRedoApplied();
    switch (outcome.status) {
        case document::EditStatus::refusedDocumentChanged:
            messages_.showWarning(platform::documentChangedMessage(title));
            return;
        case document::EditStatus::refusedWhileSaving:
            messages_.showWarning(title +
                                  " is unavailable while saving \u2014 try again in a moment");
            return;
        case document::EditStatus::refusedReadOnly:
            messages_.showWarning(title + " is unavailable \u2014 the document is read-only");
            return;
        case document::EditStatus::applied:
            break;
    }
    if (outcome.selection) {
        if (auto* view = text_.activeEditorView().editorView()) {
            // Secondary selections go first: they belong to the text before the replay and would
            // otherwise stand beside the restored selection.
            view->interaction().clearSecondarySelections();
            view->interaction().setSelection(*outcome.selection, true);
        }
        messages_.showMessage(title + " done");
    }
    // A refused replay has said why through the document already.
    text_.refreshStatus();
}

// Builds the step to run once a column has been added. With a typed value it is committed into the
// new column of `row`, and commit() queues it if the index is not current yet. Without one the
// editor opens on the new column's cell in row 0, and `row` is not used. The guard is there
// because the callback holds a bare `this` and runs later.
std::function<void()> CSVColumnEdits::addColumnCompletion(int64_t row,
                                                          std::optional<std::string> typed,
                                                          int64_t newColumn) {
    return alive_.guard([this, row, typed = std::move(typed), newColumn] {
        if (typed) {
            mode_.cellCommits().commit(row, newColumn, *typed);
        } else if (mode_.grid()) {
            mode_.grid()->beginEditing(csvui::GridCell{0, newColumn});
        }
    });
}

// ---------------------------------------------------------------------------
// Commands

int64_t CSVColumnEdits::columnCountForCommands() const {
    // At least 1, so that an empty table still counts as one column and the mappings never start
    // from zero.
    return mode_.index() ? std::max<int64_t>(mode_.index()->stats().expectedColumns, 1) : 1;
}

// Wraps a mapping made from the column count before the edit, to be applied after it. A caller
// therefore has to build it before it changes the text: once the edit is in, the count would
// already include the new column or lack the deleted one.
std::function<void()> CSVColumnEdits::columnRemap(csvcommands::ColumnMapping mapping) {
    return alive_.guard([this, mapping = std::move(mapping)] {
        mode_.gridEdits().remapColumnState(mapping);
        // The widths moved with their columns: lay the columns out again.
        if (mode_.grid()) {
            mode_.grid()->rows().forgetRows();
            mode_.grid()->rebuildColumnLayout();
        }
    });
}

void CSVColumnEdits::insertColumn() {
    if (!mode_.commandGuard(true)) return;
    const auto c = mode_.selectedColumnForCommand();
    if (!c) return;
    const int64_t n = columnCountForCommands();
    // The new column goes right of the selected one, capped at the end: with 3 columns, selecting
    // column 1 gives 2, and both column 2 and the blank column 3 give 3.
    const int64_t a = std::min(*c + 1, n);
    auto remap = columnRemap(csvcommands::insertedColumnMapping(n, a));
    const std::string title = "Insert Column";
    // Two ways to the same result: a plan of small edits when the index allows it, else a rewrite
    // of the table. The plan takes the new column's own index `a`, the transform the selected
    // column.
    if (mode_.indexUpkeep().alignedEditPossible()) {
        const uint8_t delimiter = mode_.index()->delimiter().byte;
        applyAlignedColumnPlan(
            title,
            [a, delimiter](const csv::CSVRecordIndex& index, const storage::SnapshotReader& s) {
                return csvcommands::planInsertColumn(index, s, a, delimiter);
            },
            std::move(remap));
        return;
    }
    mode_.rewrites().runCSVRewrite({title, std::nullopt, false, false, std::move(remap),
                                    csvcommands::insertColumnTransform(*c)});
}

void CSVColumnEdits::deleteColumn() {
    if (!mode_.commandGuard(true)) return;
    const auto c = mode_.selectedColumnForCommand();
    if (!c) return;
    const int64_t n = columnCountForCommands();
    // The blank column past the last one can be selected but holds nothing to delete.
    if (*c >= n) return;
    // A table of one column would lose all its content, so this is refused with a message before
    // the mapping is built.
    if (!mode_.index() || mode_.index()->expectedColumns() < 2) {
        messages_.showWarning(std::string(csvcommands::kWouldDeleteEveryColumn));
        return;
    }
    auto remap = columnRemap(csvcommands::deletedColumnMapping(n, *c));
    const std::string title = "Delete Column";
    if (mode_.indexUpkeep().alignedEditPossible()) {
        const uint8_t delimiter = mode_.index()->delimiter().byte;
        const int64_t column = *c;
        applyAlignedColumnPlan(
            title,
            [column, delimiter](const csv::CSVRecordIndex& index,
                                const storage::SnapshotReader& s) {
                return csvcommands::planDeleteColumn(index, s, column, delimiter);
            },
            std::move(remap));
        return;
    }
    mode_.rewrites().runCSVRewrite({title, std::nullopt, false, false, std::move(remap),
                                    csvcommands::deleteColumnTransform(*c)});
}

void CSVColumnEdits::moveColumn(bool right) {
    if (!mode_.commandGuard(true)) return;
    const auto c = mode_.selectedColumnForCommand();
    if (!c) return;
    const int64_t n = columnCountForCommands();
    // The edge columns have no neighbour on that side: with 3 columns, moving right stops at
    // column 2 and moving left at column 0. Nothing is said, as nothing would change.
    if (right ? *c + 1 >= n : *c < 1) return;
    // Both exchange the target with its neighbour: the left one's pair
    // starts one column earlier.
    const int64_t first = right ? *c : *c - 1;
    // Past the last column the mapping stays as it is (the pair does not exist).
    mode_.rewrites().runCSVRewrite({right ? "Move Column Right" : "Move Column Left", std::nullopt,
                                    false, false,
                                    columnRemap(csvcommands::exchangedColumnsMapping(n, first)),
                                    csvcommands::exchangeColumnsTransform(first)});
}

void CSVColumnEdits::splitColumn() {
    if (!mode_.commandGuard(true)) return;
    const auto c = mode_.selectedColumnForCommand();
    if (!c) return;
    AlertRequest request;
    request.message = csvcommands::splitColumnMessage(*c);
    request.informative = std::string(csvcommands::kSplitColumnInformative);
    request.buttons = {"Split", "Cancel"};
    request.fieldPlaceholder = "Separator (e.g. -)";
    request.checkBoxes = {"Treat as character position"};
    request.fieldWidth = kDialogFieldWidth;
    // Copied for the callback, which runs after this method has returned.
    const int64_t column = *c;
    messages_.dialogs()->runFieldAlert(
        shell_.window(), request, alive_.guard([this, column](AlertFieldAnswer answer) {
            // Button 0 is "Split", the first in the list. An empty separator is treated like a
            // cancel.
            if (answer.button != 0 || answer.text.empty()) return;
            csvcommands::SplitRule rule{answer.text};
            // With the box ticked the text is a position, not a separator: "3" sets `at` to 3,
            // while "0", "-2" and "x" are refused with a message.
            if (!answer.checks.empty() && answer.checks.front()) {
                const auto position = csvcommands::parseSignedInteger(answer.text);
                if (!position || *position < 1) {
                    messages_.showWarning(std::string(csvcommands::kPositionMustBeNumber));
                    return;
                }
                rule.at = *position;
            }
            // Counted when the answer arrives rather than when the question was asked, so the
            // mapping has the width of the table being rewritten.
            const int64_t n = columnCountForCommands();
            mode_.rewrites().runCSVRewrite(
                {"Split Column", std::nullopt, false, false,
                 columnRemap(csvcommands::splitColumnMapping(n, column)),
                 csvcommands::splitColumnTransform(column, std::move(rule))});
        }));
}

void CSVColumnEdits::combineWithNextColumn() {
    if (!mode_.commandGuard(true)) return;
    const auto c = mode_.selectedColumnForCommand();
    if (!c) return;
    // The column needs a right-hand neighbour: with 3 columns, column 1 can be combined and column
    // 2 cannot.
    if (!mode_.index() || *c + 1 >= mode_.index()->expectedColumns()) {
        messages_.showWarning(std::string(csvcommands::kNoColumnToCombine));
        return;
    }
    AlertRequest request;
    request.message = csvcommands::combineColumnsMessage(*c);
    request.informative = std::string(csvcommands::kCombineColumnsInformative);
    request.buttons = {"Combine", "Cancel"};
    request.fieldPlaceholder = "Separator";
    request.fieldValue = " ";
    request.fieldWidth = kDialogFieldWidth;
    const int64_t column = *c;
    messages_.dialogs()->runFieldAlert(
        shell_.window(), request, alive_.guard([this, column](AlertFieldAnswer answer) {
            // Unlike in splitColumn(), an empty field is no cancel: the empty separator is passed
            // on to the transform.
            if (answer.button != 0) return;
            const int64_t n = columnCountForCommands();
            mode_.rewrites().runCSVRewrite(
                {"Combine Columns", std::nullopt, false, false,
                 columnRemap(csvcommands::combinedColumnsMapping(n, column)),
                 csvcommands::combineColumnsTransform(column, answer.text)});
        }));
}

void CSVColumnEdits::insertSequentialNumbers() {
    // A selected column wins over a selected cell, and with neither the numbers go in at column 0.
    // The choice is fixed before the dialog opens, because its text names the column.
    int64_t c = 0;
    if (mode_.grid() && mode_.grid()->selection().selectedColumn())
        c = *mode_.grid()->selection().selectedColumn();
    else if (mode_.grid() && mode_.grid()->selection().selectedCell())
        c = mode_.grid()->selection().selectedCell()->col;
    AlertRequest request;
    request.message = "Insert Sequential Numbers";
    request.informative = csvcommands::sequentialNumbersInformative(c);
    request.buttons = {"Insert", "Cancel"};
    request.fieldPlaceholder = "Start at";
    request.fieldValue = "1";
    request.fieldWidth = kDialogFieldWidth;
    messages_.dialogs()->runFieldAlert(
        shell_.window(), request, alive_.guard([this, c](AlertFieldAnswer answer) {
            if (answer.button != 0) return;
            // Header and row count are read at the answer. The header flag goes to both the check
            // of the start value and the transform, so the two agree on which rows are numbered.
            const bool header = mode_.hasHeaderRow();
            const int64_t rows = mode_.index() ? mode_.index()->rowCount() : 0;
            const auto start = csvcommands::numberingStart(answer.text, rows, header);
            if (start.refusal) {
                messages_.showWarning(*start.refusal);
                return;
            }
            const int64_t n = columnCountForCommands();
            // The mapping caps the position at the table's width: for column 5 of a table with 3
            // columns it inserts at 3.
            mode_.rewrites().runCSVRewrite(
                {"Insert Sequential Numbers", std::nullopt, false, false,
                 columnRemap(csvcommands::insertedColumnMapping(n, std::min(c, n))),
                 csvcommands::sequentialNumbersTransform(c, start.start, header)});
        }));
}

void CSVColumnEdits::removeEmbeddedNewlines() {
    if (!mode_.commandGuard(true)) return;
    // The undo verdict is measured before the question is asked.
    const auto preflight = mode_.undoPreflight();
    AlertRequest request;
    request.message = "Remove embedded newlines?";
    request.informative =
        csvcommands::removeNewlinesInformative(csvcommands::fitsInUndo(preflight));
    request.buttons = {"Remove", "Cancel"};
    messages_.dialogs()->runAlert(shell_.window(), request, alive_.guard([this](int answer) {
        if (answer != 0) return;
        // The remap is empty because no column moves: widths and other column state stay with
        // their columns.
        mode_.rewrites().runCSVRewrite({"Remove Embedded Newlines",
                                        std::nullopt,
                                        false,
                                        false,
                                        {},
                                        csvcommands::removeEmbeddedNewlinesTransform()});
    }));
}

}  // namespace tavrin::window
