// The CSV menu's commands in a window: Sort Rows (its dialog and header
// clicks), Delete Duplicates, Frequency Counts and Filter Rows. Each passes
// the CSV guard, reads a frozen view of the record index and a snapshot off
// the main thread, and on its return drops results for text that changed
// meanwhile. A new row order replaces the document as one edit up to the
// in-place limit; past it the user may stream the rows to a new document.

#include <QDateTime>

#include <unistd.h>
#include <algorithm>
#include <cctype>

#include "csv/CSVAnalysis.h"
#include "csvcommands/RowOrder.h"
#include "csvcommands/SortCommand.h"
#include "csvcommands/TableCommands.h"
#include "csvcommands/ui/CSVCommandDialogs.h"
#include "editor/TextInteraction.h"
#include "editor/ui/EditorView.h"
#include "platform/Queues.h"
#include "tools/Presets.h"
#include "window/CSVJobResults.h"
#include "window/CSVWindowMode.h"
#include "window/EditorWindowController.h"
#include "window/JobRunner.h"
#include "window/WindowDialogs.h"

namespace tavrin::window {

namespace {

using csvcommands::ui::CSVCommandDialogs;
using Snapshot = std::shared_ptr<const storage::DocumentSnapshot>;

// The cast to unsigned char is required: std::tolower is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string lowercasedASCII(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

// The list is built once and lives until the program ends, so the reference stays valid. Each name
// must match a comparison in performCommand letter for letter; a name without a branch there would
// do nothing.
const std::vector<std::string>& CSVWindowMode::commandActionNames() {
    static const std::vector<std::string> names = {
        "csvSortDialog:",         "csvDeleteDuplicates:",     "csvCountFrequent:", "csvFilterRows:",
        "csvAdvancedFilterRows:", "csvFilterByColumnValues:", "csvClearRowFilter:"};
    return names;
}

// An unknown action falls through all the tests and is ignored without a message.
void CSVWindowMode::performCommand(std::string_view action) {
    if (action == "csvSortDialog:") sortDialog();
    if (action == "csvDeleteDuplicates:") deleteDuplicates();
    if (action == "csvCountFrequent:") countFrequent();
    if (action == "csvFilterRows:") filterRowsDialog();
    if (action == "csvAdvancedFilterRows:") presentFilterPanel();
    if (action == "csvFilterByColumnValues:") {
        // A selected column wins over a selected cell, and with neither the browser opens on the
        // first column. selectedColumnForCommand refuses in that last case instead.
        int64_t column = 0;
        if (grid_ && grid_->selectedColumn())
            column = *grid_->selectedColumn();
        else if (grid_ && grid_->selectedCell())
            column = grid_->selectedCell()->col;
        presentValueBrowser(column);
    }
    if (action == "csvClearRowFilter:") clearRowFilter();
}

// ---------------------------------------------------------------------------
// Frame

csvcommands::CSVGuardState CSVWindowMode::guardState() const {
    // These facts hold only for the moment of the call. After a dialog or a job the state has to
    // be gathered again, because the index, the text version or the read-only flag may have
    // changed in between.
    csvcommands::CSVGuardState state;
    state.csvModeActive = isActive();
    state.hasIndex = index_ != nullptr;
    state.indexComplete = index_ && index_->isComplete();
    // The version the index was built from and the version of the text now. When they differ, row
    // positions in the index may no longer fit the text.
    state.builtVersion = builtVersion_;
    state.currentVersion = currentVersion();
    state.readOnly = context_.document()->isReadOnly();
    // An explicitly set parse state takes precedence over the index's own. With neither, the state
    // counts as normal, and the missing index shows in hasIndex.
    state.parseState =
        effectiveParseState.value_or(index_ ? index_->parseState() : csv::CSVParseState::normal);
    return state;
}

// Sorting and deleting duplicates pass true because they rewrite the text. Counting and filtering
// only read it and pass false.
bool CSVWindowMode::commandGuard(bool forEditing) const {
    return csvcommands::csvGuardPasses(guardState(), forEditing);
}

// Shows its own message when nothing is selected, so a caller only has to return on an empty
// result.
std::optional<int64_t> CSVWindowMode::selectedColumnForCommand() {
    if (grid_ && grid_->selectedColumn()) return *grid_->selectedColumn();
    if (grid_ && grid_->selectedCell()) return grid_->selectedCell()->col;
    showMessage("Select a cell in the target column first");
    return std::nullopt;
}

// Measured against the length of the whole document, because a new row order replaces all of its
// text and not just the rows that move.
document::UndoPreflight CSVWindowMode::undoPreflight() {
    const auto& undo = context_.document()->undoStore();
    return csvcommands::measureUndoPreflight(context_.document()->snapshot().totalLength(),
                                             undo.currentCapBytes());
}

// Returned by reference so that it can be assigned. It is one setting for the whole process, not
// one per window, and while it is empty derivedFolderNow uses the private temporary directory.
std::function<std::optional<fs::path>()>& CSVWindowMode::derivedFolder() {
    static std::function<std::optional<fs::path>()> folder;
    return folder;
}

// Works like derivedFolder, for the time stamp in file names; while it is empty, the current time
// is used.
std::function<std::string()>& CSVWindowMode::derivedStamp() {
    static std::function<std::string()> stamp;
    return stamp;
}

namespace {

// When a folder function is set its answer is final: if it returns nothing, the temporary
// directory is not tried.
std::optional<fs::path> derivedFolderNow() {
    if (auto& folder = CSVWindowMode::derivedFolder()) return folder();
    auto temporary = platform::privateTemporaryDirectory();
    if (!temporary) return std::nullopt;
    return *temporary;
}

std::string derivedStampNow() {
    if (auto& stamp = CSVWindowMode::derivedStamp()) return stamp();
    // The year comes first and every field has a fixed width, so files with the same base and
    // label sort by time when sorted by name.
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss")).toStdString();
}

}  // namespace

// Asks before the rows go to a new document. Only the first button, answer 0, runs the stream; any
// other answer ends the command with the document unchanged.
void CSVWindowMode::offerStream(const std::string& operation, std::function<void()> stream) {
    const auto texts = csvcommands::streamOfferTexts(operation);
    AlertRequest request;
    request.message = texts.message;
    request.informative = texts.informative;
    request.buttons = texts.buttons;
    request.informational = true;
    // The command's work so far ("Sorting…", "Scanning for duplicates…") is
    // done: its banner goes now, so that a Cancel leaves nothing behind and
    // the stream puts up its own.
    if (context_.statusBar()) context_.statusBar()->clearMessage();
    // The callbacks hold a plain pointer to this object, and the alert can outlast it. The weak
    // pointer expires with alive_, so it must be tested before stream runs, which uses that same
    // plain pointer.
    std::weak_ptr<bool> alive = alive_;
    context_.dialogs()->runAlert(context_.window(), request,
                                 [alive, stream = std::move(stream)](int answer) {
                                     if (!alive.expired() && answer == 0) stream();
                                 });
}

// Builds the reordered text in a job, then swaps it in for the whole document as one edit. The
// order holds row numbers of frozenIndex, and that index holds positions in snapshot, so all three
// must come from the same state of the text.
void CSVWindowMode::applyRowOrder(std::vector<int64_t> order,
                                  std::shared_ptr<const csv::CSVRecordIndex> frozenIndex,
                                  Snapshot snapshot, std::string description, std::string summary,
                                  std::optional<document::UndoPreflight> preflight,
                                  std::function<void()> completion) {
    // Read here and copied into the job, so that the work in the background does not touch the
    // live document.
    const storage::LineEnding lineEnding = context_.document()->lineEnding();
    std::weak_ptr<bool> alive = alive_;
    JobOptions options;
    // Ties the result to the text the order was worked out from, not to whatever the document
    // holds when this job starts. The two can differ, since an earlier job and perhaps a question
    // to the user came in between.
    options.from = snapshot;
    context_.jobs().runJob(
        description,
        [order = std::move(order), frozenIndex, snapshot, lineEnding](
            const storage::DocumentSnapshot&, const platform::CancellationToken& cancel,
            JobProgress&) {
            return csvcommands::buildRowOrderText(order, *frozenIndex, *snapshot, lineEnding,
                                                  &cancel);
        },
        [this, alive, snapshot, description, summary, preflight,
         completion = std::move(completion)](std::optional<std::vector<uint8_t>> text) {
            if (alive.expired()) return;
            if (!text) {
                // The file shrank under the snapshot: the rows are incomplete.
                showMessage(description + " failed \u2014 couldn't read the document");
                return;
            }
            // The snapshot's full length is the range being replaced. If the edit is not applied,
            // the handler stops, so the index and the grid's sort arrow still describe the old
            // text.
            const auto outcome = replaceWholeText(
                snapshot->totalLength(), std::span<const uint8_t>(*text), description, preflight);
            if (!outcome.applied) return;
            // Every row start in the old index is out of date after the edit. The index is rebuilt
            // at once, which makes a reparse still waiting needless.
            cancelScheduledReparse();
            rebuildIndex();
            if (grid_) {
                // The arrow reaches the grid only here, after the rows have really moved, so a
                // failed or refused sort does not draw one.
                grid_->headerSortIndicator = headerSort;
                grid_->update();
            }
            // Runs after the rebuild, so it sees the new index, and before the summary, so that
            // the summary is the last message left standing.
            if (completion) completion();
            showMessage(summary + std::string(csvcommands::undoSuffix(outcome.undoable)));
        },
        options);
}

// The counterpart of applyRowOrder for text over the in-place limit. It writes the rows to a new
// file and has the host open it; this document and its undo history are not changed.
void CSVWindowMode::streamRowOrder(std::vector<int64_t> order,
                                   std::shared_ptr<const csv::CSVRecordIndex> frozenIndex,
                                   Snapshot snapshot, std::string description,
                                   std::string summary) {
    const storage::LineEnding lineEnding = context_.document()->lineEnding();
    const std::optional<fs::path> url = context_.document()->url();
    const std::string base = csvcommands::derivedBase(url);
    const std::string label = lowercasedASCII(description);
    // The name is settled before the job starts. The label is the command in lower case, so
    // "Delete Duplicates" contributes "delete duplicates".
    const std::string name = csvcommands::derivedFileName(
        base, label, derivedStampNow(), csvcommands::derivedExtension(url, "csv"));
    const auto folder = derivedFolderNow();
    std::weak_ptr<bool> alive = alive_;
    JobOptions options;
    options.from = snapshot;
    context_.jobs().runJob(
        description,
        [order = std::move(order), frozenIndex, snapshot, lineEnding, name, folder](
            const storage::DocumentSnapshot&, const platform::CancellationToken& cancel,
            JobProgress&) {
            // An empty result stands for every failure here, be it no folder or a failed write,
            // and the handler reports them all with the same message.
            if (!folder) return JobOutputFile();
            auto result = csvcommands::streamRowOrder(order, *frozenIndex, *snapshot, lineEnding,
                                                      *folder, name, &cancel);
            return result ? JobOutputFile(*result) : JobOutputFile();
        },
        [this, alive, description, summary, base, label](JobOutputFile written) {
            // On this early return the file goes too, because the JobOutputFile still owns it.
            if (alive.expired()) return;
            if (!written) {
                showMessage(description + " failed \u2014 couldn't write the new document");
                return;
            }
            showMessage(summary + " \u2192 new document");
            // release() hands the file over to the new document. Without it the file would be
            // removed when this handler ends.
            context_.host().openExport(written.release(),
                                       csvcommands::derivedDisplayName(base, label),
                                       context_.document()->openMode());
        },
        options);
}

// ---------------------------------------------------------------------------
// Sort

csv::CSVColumnSortType CSVWindowMode::sortType(int64_t column) const {
    // A type the user has chosen for the column wins over detection. Otherwise the current text is
    // examined, and without an index the column counts as text.
    if (const auto at = columnTypeOverrides.find(column); at != columnTypeOverrides.end())
        return at->second;
    if (!index_) return csv::CSVColumnSortType::text;
    const auto snapshot = context_.document()->snapshot();
    return csv::CSVAnalysis::detectSortType(*index_, snapshot, column, hasHeaderRow_, 1000);
}

// Collects the user's choices and passes them to startSort. That checks the guard again, because
// the document can change while the dialog is open.
void CSVWindowMode::sortDialog() {
    if (!commandGuard(true) || !index_) return;
    const auto titles = columnTitles();
    int64_t column = 0;
    if (grid_ && grid_->selectedColumn())
        column = *grid_->selectedColumn();
    else if (grid_ && grid_->selectedCell())
        column = grid_->selectedCell()->col;
    column = std::clamp<int64_t>(column, 0, static_cast<int64_t>(titles.size()) - 1);
    // Measured once, before the dialog, and passed along to the edit, so what the dialog says
    // about undo and what the edit does rest on the same figures.
    const auto preflight = undoPreflight();
    csvcommands::ui::SortDialogRequest request;
    request.informative = csvcommands::sortDialogInformative(csvcommands::fitsInUndo(preflight));
    request.columnTitles = titles;
    request.column = static_cast<int>(column);
    request.typeIndex = csvcommands::sortTypePosition(sortType(column));
    request.headerOn = hasHeaderRow_;
    std::weak_ptr<bool> alive = alive_;
    CSVCommandDialogs::shared()->runSortDialog(
        context_.window(), request,
        [this, alive, preflight](std::optional<csvcommands::SortDialogChoice> choice) {
            if (alive.expired() || !choice) return;
            const auto& types = csvcommands::sortTypesInDialogOrder();
            // An index outside the list is moved to the nearest end, so -1 picks the first type.
            const auto type = types[static_cast<size_t>(
                std::clamp(choice->typeIndex, 0, static_cast<int>(types.size()) - 1))];
            // Remembered for later: sortType returns this choice the next time the column is
            // sorted, even by a header click.
            columnTypeOverrides[choice->column] = type;
            headerSort = std::pair<int64_t, bool>{choice->column, choice->ascending};
            // Item 0 means no second column, so the items are one ahead of the columns: item 3 is
            // column 2, and item 0 gives -1, for which no type is looked up.
            const int secondary = choice->thenByItem - 1;
            const auto specs = csvcommands::sortSpecs(
                *choice, secondary >= 0 ? sortType(secondary) : csv::CSVColumnSortType::text);
            if (choice->savePreset) {
                // A blank name only skips saving the preset. The sort itself still goes ahead.
                const std::string name = csvcommands::trimmedPresetName(choice->presetName);
                if (name.empty())
                    showMessage("Preset not saved \u2014 name was empty");
                else
                    tools::NamedCSVSortStore::save({name, specs, choice->skipHeader});
            }
            startSort(specs, choice->skipHeader, preflight);
        });
}

// A click gives its reason when it is refused, but stays silent when CSV mode is not active, since
// there is then no CSV table to sort.
void CSVWindowMode::sortByHeaderClick(int64_t column) {
    if (!commandGuard(true) || !index_) {
        if (!isActive()) return;
        showMessage(
            context_.document()->isReadOnly()
                ? "Read-Only \u2014 cannot sort"
                : "Sorting unavailable \u2014 CSV structure issues or index still building");
        return;
    }
    // The direction depends on the previous sort, so it must be worked out before headerSort is
    // overwritten.
    const bool ascending = csvcommands::headerClickAscending(headerSort, column);
    headerSort = std::pair<int64_t, bool>{column, ascending};
    // With no measurement passed in, startSort takes its own.
    startSort({{column, sortType(column), ascending}}, hasHeaderRow_, std::nullopt);
}

// The shared path for the dialog, header clicks and the retry as text. A job works out the row
// order, a question may follow about the column's type, and then the order is applied in place or
// offered as a new document.
void CSVWindowMode::startSort(std::vector<csv::CSVSortSpec> specs, bool skipHeader,
                              std::optional<document::UndoPreflight> preflight) {
    if (!commandGuard(true) || !index_) {
        showMessage(csvcommands::csvGuardRefusal(guardState(), true, "Sort"));
        return;
    }
    if (specs.empty()) return;
    if (!preflight) preflight = undoPreflight();
    // One snapshot serves the sort, the question and the final rewrite, so row numbers and text
    // stay in step from start to end.
    Snapshot snapshot =
        std::make_shared<storage::DocumentSnapshot>(context_.document()->snapshot());
    if (index_->rowCount() == 0) {
        showMessage("Nothing to sort");
        return;
    }
    showMessage("Sorting\u2026", true);
    // The live index may be rebuilt while the job runs. The frozen view keeps the rows as they are
    // now and is shared with the later steps.
    auto frozen = index_->frozenView();
    std::weak_ptr<bool> alive = alive_;
    context_.jobs().runJob(
        "Sort",
        [frozen, snapshot, specs, skipHeader](const storage::DocumentSnapshot&,
                                              const platform::CancellationToken& cancel,
                                              JobProgress&) {
            return csv::CSVAnalysis::sort(*frozen, *snapshot, specs, skipHeader,
                                          csv::CSVAnalysis::kSortCommandBudget, &cancel);
        },
        [this, alive, frozen, snapshot, specs, skipHeader,
         preflight](csv::CSVAnalysis::SortOutcome sorted) {
            if (alive.expired()) return;
            // A table of only its header row sorts to an empty order: that is
            // no failure. The engine names a failure when it has one.
            if (sorted.order.empty() && !sorted.failure.empty()) {
                showMessage("Sort failed (scratch unavailable?)");
                return;
            }
            // The order can be very long, and finish is copied into the alert's callback. Sharing
            // the outcome keeps those copies cheap.
            auto outcome = std::make_shared<csv::CSVAnalysis::SortOutcome>(std::move(sorted));
            auto finish = [this, frozen, snapshot, specs, skipHeader, preflight, outcome] {
                // Counted before the header is added, so the summary speaks of sorted data rows
                // only.
                const auto count = static_cast<int64_t>(outcome->order.size());
                // The sort leaves the header row out when it is skipped, and without this step the
                // new text would lose it. An order of 3, 1, 2 becomes 0, 3, 1, 2.
                auto order = csvcommands::withHeaderInFront(outcome->order, skipHeader);
                const std::string summary = csvcommands::sortSummary(count, specs.front());
                // A document exactly at the limit is still changed in place.
                if (static_cast<int64_t>(snapshot->totalLength()) <= inPlaceLimitBytes) {
                    showMessage("Sort (applying)\u2026", true);
                    applyRowOrder(std::move(order), frozen, snapshot, "Sort", summary, preflight);
                    return;
                }
                // Held through a shared pointer so the callback can be copied without copying the
                // order. The order is moved out when the stream starts, so the callback must run
                // at most once.
                auto shared = std::make_shared<std::vector<int64_t>>(std::move(order));
                offerStream("Sort", [this, shared, frozen, snapshot, summary] {
                    showMessage("Sort (streaming)\u2026", true);
                    streamRowOrder(std::move(*shared), frozen, snapshot, "Sort", summary);
                });
            };
            const auto alert = csvcommands::sortTypeAlert(*outcome, specs.front().type);
            if (!alert) {
                finish();
                return;
            }
            // The banner would claim that work is going on while the question waits for an answer.
            // It is put up again if the user chooses to continue.
            if (context_.statusBar()) context_.statusBar()->clearMessage();
            AlertRequest request;
            request.message = alert->message;
            request.informative = alert->informative;
            request.buttons = alert->buttons;
            std::weak_ptr<bool> stillAlive = alive_;
            context_.dialogs()->runAlert(
                context_.window(), request,
                [this, stillAlive, specs, skipHeader, preflight, finish](int answer) {
                    if (stillAlive.expired()) return;
                    // Answer 0 sorts again as text and remembers that type for the column. Answer
                    // 1 uses the order already worked out. Any other answer leaves the document as
                    // it is.
                    if (answer == 0) {
                        columnTypeOverrides[specs.front().column] = csv::CSVColumnSortType::text;
                        // This starts from the top with a new guard check and a new snapshot,
                        // since the order in hand was made by the other type's rules.
                        startSort(csvcommands::asTextSpecs(specs), skipHeader, preflight);
                    } else if (answer == 1) {
                        showMessage("Sorting\u2026", true);
                        finish();
                    }
                });
        });
}

// ---------------------------------------------------------------------------
// Delete Duplicates

void CSVWindowMode::deleteDuplicates() {
    // The guard is checked once before the panel opens and once after it is answered, because the
    // index can fall behind or go away in the meantime.
    if (!commandGuard(true) || !index_) return;
    csvcommands::ui::DedupeRequest request;
    request.columnTitles = columnTitles();
    if (grid_ && grid_->selectedColumn())
        request.checkedColumn = *grid_->selectedColumn();
    else if (grid_ && grid_->selectedCell())
        request.checkedColumn = grid_->selectedCell()->col;
    request.headerDefault = hasHeaderRow_;
    std::weak_ptr<bool> alive = alive_;
    CSVCommandDialogs::shared()->runDedupePanel(
        context_.window(), request, [this, alive](std::optional<csvui::CSVDedupeConfig> config) {
            if (alive.expired() || !config) return;
            const std::string op = "Delete Duplicates";
            if (!commandGuard(true) || !index_) {
                showMessage(csvcommands::csvGuardRefusal(guardState(), true, op));
                return;
            }
            Snapshot snapshot =
                std::make_shared<storage::DocumentSnapshot>(context_.document()->snapshot());
            auto frozen = index_->frozenView();
            showMessage("Scanning for duplicates\u2026", true);
            std::weak_ptr<bool> stillAlive = alive_;
            // The job outlives this callback and its argument, so it needs a copy of the settings.
            const auto cfg = *config;
            context_.jobs().runJob(
                op,
                [frozen, snapshot, cfg](const storage::DocumentSnapshot&,
                                        const platform::CancellationToken& cancel, JobProgress&) {
                    return csv::CSVAnalysis::dedupe(*frozen, *snapshot, cfg.columns, cfg.keep,
                                                    cfg.skipHeader, &cancel);
                },
                [this, stillAlive, frozen, snapshot, cfg,
                 op](csv::CSVAnalysis::DedupeOutcome outcome) {
                    if (stillAlive.expired()) return;
                    // Decided before dropRows is looked at: bookmarking goes by duplicateRows and
                    // has its own answer for finding none.
                    if (cfg.bookmarkInstead) {
                        bookmarkDuplicates(*frozen, outcome);
                        return;
                    }
                    if (outcome.dropRows.empty()) {
                        showMessage("No duplicate rows found");
                        return;
                    }
                    // Turns the rows to drop into the rows to keep, in their old order: of 5 rows,
                    // dropping 1 and 3 leaves 0, 2, 4. The count comes from the frozen view, which
                    // is what the dropped row numbers refer to.
                    auto order = csvcommands::keepOrder(frozen->rowCount(), outcome.dropRows);
                    const std::string summary = csvcommands::dedupeRemovedSummary(outcome);
                    if (static_cast<int64_t>(snapshot->totalLength()) <= inPlaceLimitBytes) {
                        showMessage(op + " (applying)\u2026", true);
                        applyRowOrder(std::move(order), frozen, snapshot, op, summary,
                                      std::nullopt);
                        return;
                    }
                    // Shared and then moved out, as in startSort, so the stream can run only once.
                    auto shared = std::make_shared<std::vector<int64_t>>(std::move(order));
                    offerStream(op, [this, shared, frozen, snapshot, summary, op] {
                        showMessage(op + " (streaming)\u2026", true);
                        streamRowOrder(std::move(*shared), frozen, snapshot, op, summary);
                    });
                });
        });
}

// Marks the duplicates and leaves the text alone. Rows are translated to lines through their start
// positions, because a quoted field can hold line breaks and row numbers then differ from line
// numbers.
void CSVWindowMode::bookmarkDuplicates(const csv::CSVRecordIndex& frozen,
                                       const csv::CSVAnalysis::DedupeOutcome& outcome) {
    if (outcome.duplicateRows.empty()) {
        showMessage("No duplicate rows found");
        return;
    }
    auto& doc = *context_.document();
    // The lines are those of the document now, while the row starts come from the frozen view.
    // They fit together only as long as the text has not changed since the scan.
    const auto lines = doc.snapshot().lines();
    const auto table = frozen.copyRows(false);
    const auto marks =
        csvcommands::duplicateBookmarkLines(outcome.duplicateRows, table.rowStarts, lines);
    auto& store = doc.bookmarkStore();
    // setLines is given the complete set, so the existing bookmarks are put in first and the new
    // ones added, or the user's own marks would be lost.
    std::vector<int64_t> all = store.lines();
    all.insert(all.end(), marks.lines.begin(), marks.lines.end());
    store.setLines(all, true);
    // Bookmarks change without an edit to the text, so the view has to be told to update.
    context_.editorView().documentDidChange();
    showMessage(csvcommands::dedupeBookmarkedSummary(marks.counted, outcome.duplicateGroups));
}

// ---------------------------------------------------------------------------
// Frequency counts

void CSVWindowMode::countFrequent() {
    // Counts how often each value occurs in a column and opens the result as a new document. One
    // message serves every refusal here, whether the guard, the grid or the selection is the
    // cause.
    const std::string refusal = "Select a cell in the target column first";
    if (!commandGuard(false) || !index_ || !grid_) {
        showMessage(refusal);
        return;
    }
    std::optional<int64_t> column;
    if (grid_->selectedColumn())
        column = *grid_->selectedColumn();
    else if (grid_->selectedCell())
        column = grid_->selectedCell()->col;
    if (!column) {
        showMessage(refusal);
        return;
    }
    Snapshot snapshot =
        std::make_shared<storage::DocumentSnapshot>(context_.document()->snapshot());
    auto frozen = index_->frozenView();
    // The header setting, file name and folder are settled before the job starts, so it works from
    // copies and not from the window.
    const bool skipHeader = hasHeaderRow_;
    const std::string base = csvcommands::derivedBase(context_.document()->url());
    const std::string name =
        csvcommands::derivedFileName(base, "frequencies", derivedStampNow(), "tsv");
    const auto folder = derivedFolderNow();
    showMessage(csvcommands::countingMessage(*column), true);
    std::weak_ptr<bool> alive = alive_;
    const int64_t c = *column;
    JobOptions options;
    options.from = snapshot;
    context_.jobs().runJob(
        "Frequency Counts",
        [frozen, snapshot, c, skipHeader, name, folder](const storage::DocumentSnapshot&,
                                                        const platform::CancellationToken& cancel,
                                                        JobProgress& progress) {
            if (!folder) return JobOutputFile();
            const auto counts = csv::CSVAnalysis::frequencyCounts(
                *frozen, *snapshot, c, skipHeader, csvcommands::kFrequencyDistinctCap, &cancel,
                [&progress](double fraction) { progress.report(fraction); });
            // Counts from a cancelled run may be partial. Stopping here, before the file is
            // created, means no incomplete report is written.
            if (cancel.isCancelled()) return JobOutputFile();
            const std::string text = csvcommands::frequencyReportText(counts);
            auto file = csvcommands::createDerivedFile(*folder, name);
            if (!file) return JobOutputFile();
            // Takes over the path as soon as the file exists, so that from here on a failure
            // removes it.
            JobOutputFile written(file->path);
            size_t done = 0;
            // write() may take only part of the data. If the first call takes 4096 of 10000 bytes,
            // the next starts at 4096 with 5904 to go. A call interrupted by a signal is tried
            // again; any other error, or no progress, ends the loop.
            while (done < text.size()) {
                const ssize_t n = ::write(file->fd, text.data() + done, text.size() - done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                done += static_cast<size_t>(n);
            }
            ::close(file->fd);
            // A short write leaves nothing behind: the file goes with `written`.
            return done == text.size() ? std::move(written) : JobOutputFile();
        },
        [this, alive, base](JobOutputFile written) {
            if (alive.expired()) return;
            if (!written) {
                showMessage("Count failed");
                return;
            }
            showMessage("Frequency counts \u2192 new document");
            // release() passes the file on to the opened document, so it is not removed with
            // `written`.
            context_.host().openExport(written.release(),
                                       csvcommands::derivedDisplayName(base, "frequencies"),
                                       context_.document()->openMode());
        },
        options);
}

// ---------------------------------------------------------------------------
// Filter Rows

void CSVWindowMode::filterRowsDialog() {
    // Filtering changes only which rows the grid shows, so the guard is asked without the editing
    // condition.
    if (!commandGuard(false) || !index_) return;
    csvcommands::ui::FilterDialogRequest request;
    request.columnTitles = columnTitles();
    if (grid_ && grid_->selectedColumn())
        request.preselectedColumn = *grid_->selectedColumn();
    else if (grid_ && grid_->selectedCell())
        request.preselectedColumn = grid_->selectedCell()->col;
    std::weak_ptr<bool> alive = alive_;
    CSVCommandDialogs::shared()->runFilterDialog(
        context_.window(), request,
        [this, alive](std::optional<csvcommands::ui::FilterDialogAnswer> answer) {
            if (alive.expired() || !answer) return;
            const auto condition =
                csvcommands::simpleFilterCondition(answer->scopeItem, answer->value, answer->equals,
                                                   answer->matchCase, answer->exclude);
            // An answer that yields no condition leaves the present filter in place.
            if (!condition) return;
            // The simple dialog is a special case of the advanced filter, with a list of one
            // condition.
            applyAdvancedFilter({*condition}, {});
        });
}

// Installs the rows of a finished filter run in the grid. An empty list is installed like any
// other, so a filter that matches nothing shows no rows.
void CSVWindowMode::applyRowFilterResult(std::vector<int64_t> rows, int64_t matched,
                                         int64_t total) {
    // Kept before the owner is overwritten, because the message differs when this filter takes
    // over from the text filter.
    const RowFilterOwner previous = rowFilterOwner;
    rowFilterOwner = RowFilterOwner::csvFilter;
    // Goes up with each installed result, even when the rows are the same as before.
    ++rowFilterInstalls_;
    if (grid_) grid_->setVisibleRows(std::move(rows));
    showMessage(
        csvcommands::filterResultMessage({matched, total}, previous == RowFilterOwner::textFilter));
    // Comes after the new rows are in the grid, so the label is worked out from the filtered view.
    updatePositionLabel();
}

}  // namespace tavrin::window
