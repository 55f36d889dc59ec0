// The CSV menu's table commands (see CSVTableCommands.h).

#include "window/csv/CSVTableCommands.h"

#include <unistd.h>
#include <algorithm>
#include <cerrno>

#include <QMainWindow>
#include "csvcommands/CSVCommandFrame.h"
#include "csvcommands/RowCommands.h"
#include "csvcommands/RowOrder.h"
#include "csvcommands/SortCommand.h"
#include "csvcommands/TableCommands.h"
#include "csvcommands/ui/CSVCommandDialogs.h"
#include "csvui/CSVGridView.h"
#include "document/TavrinDocument.h"
#include "platform/Paths.h"
#include "platform/WriteAll.h"
#include "tools/Presets.h"
#include "window/DocumentJobs.h"
#include "window/StatusBarView.h"
#include "window/WindowDialogs.h"
#include "window/WindowHost.h"
#include "window/WindowPane.h"
#include "window/csv/CSVPanels.h"
#include "window/csv/CSVRowFilters.h"
#include "window/csv/CSVTableWriter.h"
#include "window/csv/CSVWindowMode.h"

namespace tavrin::window {

namespace {

using csvcommands::ui::CSVCommandDialogs;
using Snapshot = std::shared_ptr<const storage::DocumentSnapshot>;

}  // namespace

CSVTableCommands::CSVTableCommands(CSVWindowMode& mode, WindowText& text, WindowMessages& messages,
                                   WindowJobs& jobs, WindowShell& shell)
    : mode_(mode), text_(text), messages_(messages), windowJobs_(jobs), shell_(shell) {}

CSVTableCommands::~CSVTableCommands() {}

platform::ActionSpecs CSVTableCommands::actionSpecs() {
    // Static storage keeps the table alive after the return, for a result that refers to it
    // instead of copying it.
    static constexpr platform::ActionSpec kSpecs[] = {
        {kSortDialogAction, "Sort\u2026"},
        {kDeleteDuplicatesAction, "Delete Duplicates\u2026"},
        {kCountFrequentAction, "Frequency Counts"},
        {kFilterRowsAction, "Filter Rows\u2026"},
        {kAdvancedFilterRowsAction, "Advanced Filter\u2026"},
        {kFilterByColumnValuesAction, "Filter by Column Values\u2026"},
        {kClearRowFilterAction, "Clear Row Filter"},
    };
    return kSpecs;
}

// Each action is paired with a function that gives its menu state and one that runs it. The run
// helper turns a member function into a handler that finds the commands object through the mode at
// the time of the call, so no handler holds a pointer to this object.
void CSVTableCommands::registerActions(CSVActionRegistrar& registrar) {
    // Sorting and deleting rows change the document and need an editable table; the filters just
    // need a ready one, so they stay available in a document that cannot be edited.
    const auto editable = [](const CSVMenuState& state, int) {
        return ActionState{state.editable};
    };
    const auto ready = [](const CSVMenuState& state, int) { return ActionState{state.ready}; };
    const auto run = [](void (CSVTableCommands::*command)()) {
        return [command](CSVWindowMode& mode, int) { (mode.tableCommands().*command)(); };
    };
    registrar.add(kSortDialogAction, editable, run(&CSVTableCommands::sortDialog));
    registrar.add(kDeleteDuplicatesAction, editable, run(&CSVTableCommands::deleteDuplicates));
    registrar.add(
        kCountFrequentAction,
        [](const CSVMenuState& state, int) {
            // The same need that countFrequent() checks again when it runs: it has no default
            // column to fall back on.
            return ActionState{state.ready && state.columnOrCell};
        },
        run(&CSVTableCommands::countFrequent));
    registrar.add(kFilterRowsAction, ready, run(&CSVTableCommands::filterRowsDialog));
    registrar.add(kAdvancedFilterRowsAction, ready, run(&CSVTableCommands::advancedFilterRows));
    registrar.add(kFilterByColumnValuesAction, ready, run(&CSVTableCommands::filterByColumnValues));
    registrar.add(
        kClearRowFilterAction,
        [](const CSVMenuState& state, int) {
            // Looks at whether the grid is limited to a list of rows, not at which filter made
            // that list.
            return ActionState{state.grid && state.grid->rows().visibleRows().has_value()};
        },
        run(&CSVTableCommands::clearRowFilter));
}

void CSVTableCommands::advancedFilterRows() {
    mode_.panels().presentFilterPanel();
}

void CSVTableCommands::filterByColumnValues() {
    // A selected column wins over a selected cell, and without either the browser opens on column
    // 0.
    int64_t column = 0;
    if (mode_.grid() && mode_.grid()->selection().selectedColumn())
        column = *mode_.grid()->selection().selectedColumn();
    else if (mode_.grid() && mode_.grid()->selection().selectedCell())
        column = mode_.grid()->selection().selectedCell()->col;
    mode_.panels().presentValueBrowser(column);
}

void CSVTableCommands::clearRowFilter() {
    mode_.rowFilters().clearRowFilter();
}

// ---------------------------------------------------------------------------
// Sort

csv::CSVColumnSortType CSVTableCommands::sortType(int64_t column) const {
    // A type the user chose for the column wins over detection, so a column once set to text is
    // not detected as numeric again at the next sort. Detection reads the document as it is now,
    // on the calling thread; without an index the answer is text.
    if (const auto at = columnTypeOverrides_.find(column); at != columnTypeOverrides_.end())
        return at->second;
    if (!mode_.index()) return csv::CSVColumnSortType::text;
    const auto snapshot = text_.document()->snapshot();
    return csv::CSVAnalysis::detectSortType(*mode_.index(), snapshot, column, mode_.hasHeaderRow(),
                                            1000);
}

void CSVTableCommands::followColumnOrder(const std::vector<int64_t>& mapping) {
    // The type overrides and the header sort are both keyed by column position, so they have to be
    // remapped together. If column 2 moves to the front and its entry stays under 2, the chosen
    // type would apply to whichever column now stands there.
    columnTypeOverrides_ = csvcommands::remapColumnTypes(columnTypeOverrides_, mapping);
    headerSort_ = csvcommands::remapHeaderSort(headerSort_, mapping);
}

void CSVTableCommands::sortDialog() {
    if (!mode_.commandGuard(true) || !mode_.index()) return;
    const auto titles = mode_.columnTitles();
    int64_t column = 0;
    if (mode_.grid() && mode_.grid()->selection().selectedColumn())
        column = *mode_.grid()->selection().selectedColumn();
    else if (mode_.grid() && mode_.grid()->selection().selectedCell())
        column = mode_.grid()->selection().selectedCell()->col;
    column = std::clamp<int64_t>(column, 0, static_cast<int64_t>(titles.size()) - 1);
    // Taken once before the dialog opens: it decides the dialog's explanatory text and is then
    // handed to startSort(), which would otherwise ask for its own.
    const auto preflight = mode_.undoPreflight();
    csvcommands::ui::SortDialogRequest request;
    request.informative = csvcommands::sortDialogInformative(csvcommands::fitsInUndo(preflight));
    request.columnTitles = titles;
    request.column = static_cast<int>(column);
    // The dialog starts on the remembered type when there is one, else on the detected one.
    request.typeIndex = csvcommands::sortTypePosition(sortType(column));
    request.headerOn = mode_.hasHeaderRow();
    CSVCommandDialogs::shared()->runSortDialog(
        shell_.window(), request,
        alive_.guard([this, preflight](std::optional<csvcommands::SortDialogChoice> choice) {
            if (!choice) return;
            const auto& types = csvcommands::sortTypesInDialogOrder();
            // The index comes from the dialog's list, so it is forced into the range of the types:
            // with four types, 9 would give the last and -1 the first.
            const auto type = types[static_cast<size_t>(
                std::clamp(choice->typeIndex, 0, static_cast<int>(types.size()) - 1))];
            // Stored before the specs are built because sortType() below reads the overrides: a
            // second key on the same column then gets the type just chosen, not a detected one.
            rememberSortType(choice->column, type);
            rememberHeaderSort(choice->column, choice->ascending);
            // Item 0 of the second-key list stands for no second key, so the column is one less
            // than the item: item 3 is column 2. At -1 the text type passed below is a mere
            // filler.
            const int secondary = choice->thenByItem - 1;
            const auto specs = csvcommands::sortSpecs(
                *choice, secondary >= 0 ? sortType(secondary) : csv::CSVColumnSortType::text);
            // Saving the preset is a side step: an empty name gives a warning, and the sort still
            // starts.
            if (choice->savePreset) {
                const std::string name = csvcommands::trimmedPresetName(choice->presetName);
                if (name.empty())
                    messages_.showWarning("Preset not saved \u2014 name was empty");
                else
                    tools::NamedCSVSortStore::save({name, specs, choice->skipHeader});
            }
            startSort(specs, choice->skipHeader, preflight);
        }));
}

void CSVTableCommands::sortByHeaderClick(int64_t column) {
    // A click while CSV mode is inactive is ignored without a word. In an active mode the refusal
    // is explained, with read-only named first because it is the more exact reason.
    if (!mode_.commandGuard(true) || !mode_.index()) {
        if (!mode_.isActive()) return;
        messages_.showWarning(
            text_.document()->isReadOnly()
                ? "Read-Only \u2014 cannot sort"
                : "Sorting unavailable \u2014 CSV structure issues or index still building");
        return;
    }
    // The direction depends on the previous header sort, so it has to be worked out before
    // rememberHeaderSort() replaces that state.
    const bool ascending = csvcommands::headerClickAscending(headerSort_, column);
    rememberHeaderSort(column, ascending);
    // No preflight was taken for a click, so startSort() makes one itself.
    startSort({{column, sortType(column), ascending}}, mode_.hasHeaderRow(), std::nullopt);
}

void CSVTableCommands::startSort(std::vector<csv::CSVSortSpec> specs, bool skipHeader,
                                 std::optional<document::UndoPreflight> preflight,
                                 bool streamChosen) {
    // Checked again although the callers have checked: a dialog, the stream question or the type
    // alert may have been open in between, and the document or its index may have changed
    // meanwhile.
    if (!mode_.commandGuard(true) || !mode_.index()) {
        messages_.showWarning(csvcommands::csvGuardRefusal(mode_.guardState(), true, "Sort"));
        return;
    }
    if (specs.empty()) return;
    if (!preflight) preflight = mode_.undoPreflight();
    Snapshot snapshot = std::make_shared<storage::DocumentSnapshot>(text_.document()->snapshot());
    if (mode_.index()->rowCount() == 0) {
        messages_.showMessage("Nothing to sort");
        return;
    }
    // Decided once from the snapshot's length and carried through to the end, so the route
    // announced before the sort is the one used after it.
    const bool inPlace = mode_.tableWriter().fitsInPlace(snapshot->totalLength());
    if (!inPlace && !streamChosen) {
        // Past the in-place limit the sorted rows can only go to a new
        // document, which the length says now: the question comes before the
        // rows are sorted, and the sort starts (guarded again, on a fresh
        // snapshot) once the stream is chosen.
        mode_.tableWriter().offerStream("Sort", alive_.guard([this, specs, skipHeader, preflight] {
            startSort(specs, skipHeader, preflight, true);
        }));
        return;
    }
    messages_.showMessage("Sorting\u2026", true);
    // The frozen rows and the snapshot belong together: the row numbers in the sorted order refer
    // to this view, and the writer later gets the same pair to find the bytes. Mixing either with
    // a newer state would move the wrong text.
    auto frozen = mode_.index()->frozenView();
    windowJobs_.jobs().runJob(
        "Sort",
        [frozen, snapshot, specs, skipHeader](const storage::DocumentSnapshot&,
                                              const platform::CancellationToken& cancel,
                                              JobProgress&) {
            return csv::CSVAnalysis::sort(*frozen, *snapshot, specs, skipHeader,
                                          csv::CSVAnalysis::kSortCommandBudget, &cancel);
        },
        [this, frozen, snapshot, specs, skipHeader, preflight,
         inPlace](csv::CSVAnalysis::SortOutcome sorted) {
            // A table of only its header row sorts to an empty order: that is
            // no failure. The engine names a failure when it has one.
            if (sorted.order.empty() && !sorted.failure.empty()) {
                messages_.showError("Sort failed (scratch unavailable?)");
                return;
            }
            // The outcome is shared because the closure below is copied into the alert's callback;
            // the copies then point to one order instead of duplicating a list as long as the
            // table.
            auto outcome = std::make_shared<csv::CSVAnalysis::SortOutcome>(std::move(sorted));
            // Writing the result is wrapped up so that it can run at once or wait for the user's
            // answer to the alert, without sorting again.
            auto finish = [this, frozen, snapshot, specs, skipHeader, preflight, inPlace, outcome] {
                // Counted before the header is put in front, so the summary speaks of data rows: a
                // header and five rows give a count of 5 while the order to write has six entries.
                const auto count = static_cast<int64_t>(outcome->order.size());
                auto order = csvcommands::withHeaderInFront(outcome->order, skipHeader);
                const std::string summary = csvcommands::sortSummary(count, specs.front());
                if (inPlace) {
                    messages_.showMessage("Sort (applying)\u2026", true);
                    mode_.tableWriter().applyRowOrder(std::move(order), frozen, snapshot, "Sort",
                                                      summary, preflight);
                    return;
                }
                // The stream was chosen before the sort started.
                messages_.showMessage("Sort (streaming)\u2026", true);
                mode_.tableWriter().streamRowOrder(std::move(order), frozen, snapshot, "Sort",
                                                   summary);
            };
            // The alert looks at the first key's type alone; the second key does not raise one.
            const auto alert = csvcommands::sortTypeAlert(*outcome, specs.front().type);
            if (!alert) {
                finish();
                return;
            }
            // The sort itself is over and nothing moves until the user answers, so the progress
            // text is taken down; it returns if the work goes on.
            if (text_.statusBar()) text_.statusBar()->clearMessage();
            AlertRequest request;
            request.message = alert->message;
            request.informative = alert->informative;
            request.buttons = alert->buttons;
            messages_.dialogs()->runAlert(
                shell_.window(), request,
                alive_.guard([this, specs, skipHeader, preflight, inPlace, finish](int answer) {
                    // The first button sorts again with the keys as text. The choice is remembered
                    // for the first key's column, so later sorts of it start as text and do not
                    // raise the same question.
                    if (answer == 0) {
                        rememberSortType(specs.front().column, csv::CSVColumnSortType::text);
                        // For a table past the in-place limit the user has already agreed to a new
                        // document, so the flag is passed as true and the stream question is not
                        // asked twice. The new run takes its own snapshot but keeps the preflight.
                        startSort(csvcommands::asTextSpecs(specs), skipHeader, preflight, !inPlace);
                    } else if (answer == 1) {
                        // The second button accepts the order already computed. Any other answer
                        // ends here, with the document untouched.
                        messages_.showMessage("Sorting\u2026", true);
                        finish();
                    }
                }));
        });
}

// ---------------------------------------------------------------------------
// Delete Duplicates

void CSVTableCommands::deleteDuplicates() {
    if (!mode_.commandGuard(true) || !mode_.index()) return;
    csvcommands::ui::DedupeRequest request;
    request.columnTitles = mode_.columnTitles();
    // The selected column, or else the selected cell's column, starts out checked; without a
    // selection the request keeps its default.
    if (mode_.grid() && mode_.grid()->selection().selectedColumn())
        request.checkedColumn = *mode_.grid()->selection().selectedColumn();
    else if (mode_.grid() && mode_.grid()->selection().selectedCell())
        request.checkedColumn = mode_.grid()->selection().selectedCell()->col;
    request.headerDefault = mode_.hasHeaderRow();
    CSVCommandDialogs::shared()->runDedupePanel(
        shell_.window(), request,
        alive_.guard([this](std::optional<csvui::CSVDedupeConfig> config) {
            if (!config) return;
            const std::string op = "Delete Duplicates";
            // The panel may have been open for a while, so the guard and the index are tested
            // again, this time with a message, since the user has confirmed the command and
            // expects a result.
            if (!mode_.commandGuard(true) || !mode_.index()) {
                messages_.showWarning(csvcommands::csvGuardRefusal(mode_.guardState(), true, op));
                return;
            }
            Snapshot snapshot =
                std::make_shared<storage::DocumentSnapshot>(text_.document()->snapshot());
            auto frozen = mode_.index()->frozenView();
            messages_.showMessage("Scanning for duplicates\u2026", true);
            const auto cfg = *config;
            windowJobs_.jobs().runJob(
                op,
                [frozen, snapshot, cfg](const storage::DocumentSnapshot&,
                                        const platform::CancellationToken& cancel, JobProgress&) {
                    return csv::CSVAnalysis::dedupe(*frozen, *snapshot, cfg.columns, cfg.keep,
                                                    cfg.skipHeader, &cancel);
                },

                [this, frozen, snapshot, cfg, op](csv::CSVAnalysis::DedupeOutcome outcome) {
                    // Bookmarking leaves the rows alone, so it needs neither the row order nor the
                    // size test below. It comes before the test for dropped rows because it has
                    // its own test, on the duplicate rows.
                    if (cfg.bookmarkInstead) {
                        bookmarkDuplicates(*frozen, outcome);
                        return;
                    }
                    if (outcome.dropRows.empty()) {
                        messages_.showMessage("No duplicate rows found");
                        return;
                    }
                    // Deletion is expressed as a row order that lacks the dropped rows: five rows
                    // without 1 and 3 become 0, 2, 4. The writer that applies a sort can then be
                    // used unchanged.
                    auto order = csvcommands::keepOrder(frozen->rowCount(), outcome.dropRows);
                    const std::string summary = csvcommands::dedupeRemovedSummary(outcome);
                    // Unlike a sort, the size is tested after the scan: a table without duplicates
                    // needs no new document, so the user is not asked about one in vain. The
                    // length is that of the table before deletion.
                    if (mode_.tableWriter().fitsInPlace(snapshot->totalLength())) {
                        messages_.showMessage(op + " (applying)\u2026", true);
                        mode_.tableWriter().applyRowOrder(std::move(order), frozen, snapshot, op,
                                                          summary, std::nullopt);
                        return;
                    }
                    auto shared = std::make_shared<std::vector<int64_t>>(std::move(order));
                    mode_.tableWriter().offerStream(
                        op, [this, shared, frozen, snapshot, summary, op] {
                            messages_.showMessage(op + " (streaming)\u2026", true);
                            mode_.tableWriter().streamRowOrder(std::move(*shared), frozen, snapshot,
                                                               op, summary);
                        });
                });
        }));
}

void CSVTableCommands::bookmarkDuplicates(const csv::CSVRecordIndex& frozen,
                                          const csv::CSVAnalysis::DedupeOutcome& outcome) {
    if (outcome.duplicateRows.empty()) {
        messages_.showMessage("No duplicate rows found");
        return;
    }
    auto& doc = *text_.document();
    const auto lines = doc.snapshot().lines();
    const auto table = frozen.copyRows(false);
    // Rows are turned into line numbers through their start offsets, because bookmarks belong to
    // lines and a quoted field can make a record span several of them.
    const auto marks =
        csvcommands::duplicateBookmarkLines(outcome.duplicateRows, table.rowStarts, lines);
    auto& store = doc.bookmarkStore();
    // The store is given a complete list, so the present bookmarks are copied in first; passing
    // the new marks alone would leave out those the user had set.
    std::vector<int64_t> all = store.lines();
    all.insert(all.end(), marks.lines.begin(), marks.lines.end());
    store.setLines(all, true);
    text_.editorView().documentDidChange();
    // The summary takes the count that came with the marks instead of the length of the merged
    // list, which also holds the older bookmarks.
    messages_.showMessage(
        csvcommands::dedupeBookmarkedSummary(marks.counted, outcome.duplicateGroups));
}

// ---------------------------------------------------------------------------
// Frequency counts

void CSVTableCommands::countFrequent() {
    const std::string refusal = "Select a cell in the target column first";
    if (!mode_.commandGuard(false) || !mode_.index() || !mode_.grid()) {
        messages_.showWarning(refusal);
        return;
    }
    // Left empty instead of falling back to column 0 as the filters do: a report on a column
    // nobody picked would be misleading, so the command refuses.
    std::optional<int64_t> column;
    if (mode_.grid()->selection().selectedColumn())
        column = *mode_.grid()->selection().selectedColumn();
    else if (mode_.grid()->selection().selectedCell())
        column = mode_.grid()->selection().selectedCell()->col;
    if (!column) {
        messages_.showWarning(refusal);
        return;
    }
    Snapshot snapshot = std::make_shared<storage::DocumentSnapshot>(text_.document()->snapshot());
    auto frozen = mode_.index()->frozenView();
    const bool skipHeader = mode_.hasHeaderRow();
    // The name, time stamp and folder are settled on the main thread and copied into the job, so
    // the worker does not have to ask the document for them.
    const std::string base = csvcommands::derivedBase(text_.document()->url());
    const std::string name =
        csvcommands::derivedFileName(base, "frequencies", CSVTableWriter::derivedStampNow(), "tsv");
    const auto folder = CSVTableWriter::derivedFolderNow();
    messages_.showMessage(csvcommands::countingMessage(*column), true);
    const int64_t c = *column;
    JobOptions options;
    options.from = snapshot;
    windowJobs_.jobs().runJob(
        "Frequency Counts",
        [frozen, snapshot, c, skipHeader, name, folder](const storage::DocumentSnapshot&,
                                                        const platform::CancellationToken& cancel,
                                                        JobProgress& progress) {
            // The job reports failure through an empty output file: a missing folder, a cancelled
            // count, a file that cannot be created and a short write all end that way, and the
            // completion tests that one value.
            if (!folder) return JobOutputFile();
            const auto counts = csv::CSVAnalysis::frequencyCounts(
                *frozen, *snapshot, c, skipHeader, csvcommands::kFrequencyDistinctCap, &cancel,
                [&progress](double fraction) { progress.report(fraction); });
            // A count that was cancelled covers part of the table at best, so this is tested
            // before any file is created; otherwise a partial report could look like a full one.
            if (cancel.isCancelled()) return JobOutputFile();
            const std::string text = csvcommands::frequencyReportText(counts);
            auto file = csvcommands::createDerivedFile(*folder, name);
            if (!file) return JobOutputFile();
            // The path is handed to its owner right after creation, before the first byte is
            // written, so each way out from here either returns the file or drops it.
            JobOutputFile written(file->path);
            const bool whole = platform::writeAll(file->fd, text) == 0;
            ::close(file->fd);
            // A short write leaves nothing behind: the file goes with `written`.
            return whole ? std::move(written) : JobOutputFile();
        },
        [this, base](JobOutputFile written) {
            if (!written) {
                messages_.showError("Count failed");
                return;
            }
            messages_.showMessage("Frequency counts \u2192 new document");
            // release() gives up ownership of the file to the window that opens it; without it the
            // file would go away with the local object. The display name uses the base from when
            // the count started, while the open mode is read now.
            shell_.host().openExport(written.release(),
                                     csvcommands::derivedDisplayName(base, "frequencies"),
                                     text_.document()->openMode());
        },
        options);
}

// ---------------------------------------------------------------------------
// Filter Rows

void CSVTableCommands::filterRowsDialog() {
    // Filtering changes what the grid shows and not the document, so the guard is asked without
    // the editing requirement that the sort and the deletion pass as true.
    if (!mode_.commandGuard(false) || !mode_.index()) return;
    csvcommands::ui::FilterDialogRequest request;
    request.columnTitles = mode_.columnTitles();
    if (mode_.grid() && mode_.grid()->selection().selectedColumn())
        request.preselectedColumn = *mode_.grid()->selection().selectedColumn();
    else if (mode_.grid() && mode_.grid()->selection().selectedCell())
        request.preselectedColumn = mode_.grid()->selection().selectedCell()->col;
    CSVCommandDialogs::shared()->runFilterDialog(
        shell_.window(), request,
        alive_.guard([this](std::optional<csvcommands::ui::FilterDialogAnswer> answer) {
            if (!answer) return;
            const auto condition =
                csvcommands::simpleFilterCondition(answer->scopeItem, answer->value, answer->equals,
                                                   answer->matchCase, answer->exclude);
            // An answer that makes no condition leaves the present row filter as it is; it does
            // not clear it.
            if (!condition) return;
            // A single condition has nothing to be joined with, hence the empty list of joiners.
            // It takes the same path as the filter panel's conditions.
            mode_.rowFilters().applyAdvancedFilter({*condition}, {});
        }));
}

}  // namespace tavrin::window
