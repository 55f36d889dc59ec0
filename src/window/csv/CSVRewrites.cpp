// The CSV menu's whole-table rewrites (see CSVRewrites.h).

#include "window/csv/CSVRewrites.h"
#include "window/csv/CSVIndexUpkeep.h"

#include <algorithm>
#include <cctype>
#include <span>

#include <QMainWindow>
#include "csvcommands/CSVCommandFrame.h"
#include "csvcommands/FixedWidth.h"
#include "csvcommands/ui/CSVRewriteDialogs.h"
#include "csvui/CSVGridView.h"
#include "document/TavrinDocument.h"
#include "platform/ByteCountFormatter.h"
#include "text/AsciiCase.h"
#include "window/DocumentJobs.h"
#include "window/WindowDialogs.h"
#include "window/WindowHost.h"
#include "window/csv/CSVTableWriter.h"
#include "window/csv/CSVWindowMode.h"

namespace tavrin::window {

namespace fs = std::filesystem;

namespace {

using csvcommands::ui::CSVRewriteDialogs;
using Snapshot = std::shared_ptr<const storage::DocumentSnapshot>;

}  // namespace

// Turns menu commands into whole-table jobs: the main thread captures a snapshot, a record index
// and plain option values, a worker builds the result from them, and a completion applies it or
// opens the written file. Quoting, delimiter and column-count changes meet in runCSVRewrite, which
// chooses between one replacing edit and streamRewrite; column extraction goes straight to
// streamRewrite. Transpose and the fixed-width conversion run jobs of their own. After a
// replacement is applied the order matters: cancel the scheduled reparse, set the delimiter if the
// command can change it, then rebuild the index.
CSVRewrites::CSVRewrites(CSVWindowMode& mode, WindowText& text, WindowMessages& messages,
                         WindowJobs& jobs, WindowShell& shell)
    : mode_(mode), text_(text), messages_(messages), windowJobs_(jobs), shell_(shell) {}

CSVRewrites::~CSVRewrites() {}

// Built once, on the first call, from the same constant that registerActions() tests, so the
// number shown and the limit applied cannot drift apart.
const std::string& CSVRewrites::transposeLimitToolTip() {
    static const std::string text =
        "Transpose unavailable \u2014 file exceeds " +
        platform::formatGroupedInteger(csvcommands::kTransposeCellLimit) +
        " cells. Transpose is designed for small-to-medium datasets.";
    return text;
}

platform::ActionSpecs CSVRewrites::actionSpecs() {
    // The fourth value is the tag convertDelimiter() receives: the target's ASCII byte, so
    // Semicolon arrives as 59. Custom sets none and thereby takes the path that asks for a
    // character.
    static constexpr platform::ActionSpec kSpecs[] = {
        {kConvertDelimiterAction, "Comma", "", 44},
        {kConvertDelimiterAction, "Semicolon", "", 59},
        {kConvertDelimiterAction, "Tab", "", 9},
        {kConvertDelimiterAction, "Pipe", "", 124},
        {kConvertDelimiterAction, "Custom\u2026"},
        {kQuoteAllCellsAction, "Quote All Cells"},
        {kRemoveUnnecessaryQuotesAction, "Remove Unnecessary Quotes"},
        {kNormalizeColumnCountAction, "Normalize Column Count\u2026"},
        {kTransposeAction, "Transpose"},
        {kExtractColumnAction, "Extract Column"},
        {kConvertFixedWidthAction, "Convert Fixed-Width to Columns\u2026"},
    };
    return kSpecs;
}

// Pairs each action with a state function and a run function. Both are free of any CSVRewrites
// instance: the object is looked up through mode.rewrites() when the command runs, which lets
// registration be static.
void CSVRewrites::registerActions(CSVActionRegistrar& registrar) {
    const auto editable = [](const CSVMenuState& state, int) {
        return ActionState{state.editable};
    };
    // Adapts a member function without arguments to the registrar's (mode, tag) call and drops the
    // tag. Convert Delimiter needs its tag and so has a lambda of its own.
    const auto run = [](void (CSVRewrites::*command)()) {
        return [command](CSVWindowMode& mode, int) { (mode.rewrites().*command)(); };
    };
    registrar.add(kConvertDelimiterAction, editable,
                  [](CSVWindowMode& mode, int tag) { mode.rewrites().convertDelimiter(tag); });
    registrar.add(kQuoteAllCellsAction, editable, run(&CSVRewrites::quoteAllCells));
    registrar.add(kRemoveUnnecessaryQuotesAction, editable,
                  run(&CSVRewrites::removeUnnecessaryQuotes));
    registrar.add(kNormalizeColumnCountAction, editable, run(&CSVRewrites::normalizeColumnCount));
    registrar.add(
        kTransposeAction,
        [](const CSVMenuState& state, int) {
            // Tested before anything else because the cell count below is read through the index.
            if (!state.index) return ActionState{false};
            const auto stats = state.index->stats();
            // Strictly below the limit: a table of exactly kTransposeCellLimit cells is already
            // too large. The count is expected columns times rows, so 20 columns by 300 rows count
            // as 6,000 cells even if some rows are shorter.
            const bool small =
                stats.expectedColumns * stats.rowCount < csvcommands::kTransposeCellLimit;
            ActionState result{state.editable && small};
            // The tooltip explains size alone; a small table that is disabled because it is not
            // editable gets an empty one.
            result.toolTip = small ? "" : transposeLimitToolTip();
            return result;
        },
        run(&CSVRewrites::transpose));
    registrar.add(
        kExtractColumnAction,
        [](const CSVMenuState& state, int) {
            // Asks for `ready` rather than `editable`, since extraction writes a new file and
            // leaves this document as it is. It matches the commandGuard(false) in
            // extractColumn().
            return ActionState{state.ready && state.columnOrCell};
        },
        run(&CSVRewrites::extractColumn));
    // Text to columns: the text shows and its lines are all indexed.
    registrar.add(
        kConvertFixedWidthAction,
        [](const CSVMenuState& state, int) {
            // The reverse of the other commands: this one starts from plain text, so it is off
            // while CSV mode is active.
            if (state.modes->csvModeActive()) return ActionState{false};
            const auto snapshot = state.text->document()->snapshot();
            return ActionState{snapshot.lines().isComplete && snapshot.lineCount() >= 1};
        },
        run(&CSVRewrites::convertFixedWidth));
}

// The identity transform leaves the values alone; the whole effect comes from forceQuotes, the
// third field, when the rows are written out again.
void CSVRewrites::quoteAllCells() {
    runCSVRewrite(
        {"Quote All Cells", std::nullopt, true, false, nullptr, csvcommands::identityTransform()});
}

// The same identity pass with forceQuotes off, so quotes are no longer forced around each value on
// output.
void CSVRewrites::removeUnnecessaryQuotes() {
    runCSVRewrite({"Remove Unnecessary Quotes", std::nullopt, false, false, nullptr,
                   csvcommands::identityTransform()});
}

// ---------------------------------------------------------------------------
// The frame

void CSVRewrites::runCSVRewrite(RewriteRequest request) {
    // The index and the delimiter are dereferenced below, so both must exist besides the guard's
    // consent. Callers that waited for a dialog are checked here again, as the mode may have
    // changed while it was open.
    if (!mode_.commandGuard(true) || !mode_.index() || !mode_.delimiter()) return;
    auto& doc = *text_.document();
    // Shared ownership lets the offer, the worker and the completion hold the same snapshot after
    // this method has returned.
    Snapshot snapshot = std::make_shared<storage::DocumentSnapshot>(doc.snapshot());
    csv::CSVTransformer::Options options;
    // Quoting and normalizing pass no delimiter and keep the current one; only a conversion names
    // its target.
    const csv::CSVDelimiter output = request.outputDelimiter.value_or(*mode_.delimiter());
    options.outputDelimiter = output.byte;
    options.lineEnding = doc.lineEnding();
    options.forceQuotes = request.forceQuotes;
    options.includeCountMismatched = request.includeCountMismatched;
    // Taken with the snapshot: edits patch the live index while the walk runs.
    auto frozen = mode_.index()->frozenView();
    // Copied out first because `request` is moved from in both branches below.
    const std::string title = request.title;
    // The choice rests on the size of the text being replaced, not on that of the result, which is
    // unknown until the rows have been walked.
    if (!mode_.tableWriter().fitsInPlace(snapshot->totalLength())) {
        auto shared = std::make_shared<RewriteRequest>(std::move(request));
        // The snapshot and frozen index were taken before the question is put, so an accepted
        // offer reads the table as it stood when the command was chosen.
        mode_.tableWriter().offerStream(title, [this, shared, frozen, snapshot, options] {
            const std::string title = shared->title;
            messages_.showMessage(csvcommands::rewriteProgress(title, true), true);
            streamRewrite(
                title, frozen, snapshot, options, shared->transform, text::asciiLowercased(title),
                [this, title](const std::optional<csvcommands::StreamedRewrite>& done,
                              const std::string& displayName) {
                    // An empty result covers a missing target folder as well as a rewrite that
                    // yielded no file; both get the same message.
                    if (!done) {
                        messages_.showError(csvcommands::rewriteFailed(title));
                        return;
                    }
                    messages_.showMessage(
                        csvcommands::streamedRewriteSummary(title, done->outcome));
                    shell_.host().openExport(done->path, displayName, text_.document()->openMode());
                });
        });
        // The streaming branch ends here: this document's text, delimiter and index stay
        // untouched.
        return;
    }
    messages_.showMessage(csvcommands::rewriteProgress(title, false), true);
    // Obtained before the job starts and passed to replaceWholeText() with the result, so the
    // answer on undo belongs to the moment the command was given.
    const auto preflight = mode_.undoPreflight();
    auto shared = std::make_shared<RewriteRequest>(std::move(request));
    JobOptions jobOptions;
    jobOptions.from = snapshot;
    windowJobs_.jobs().runJob(
        title,
        [shared, frozen, snapshot, options](const storage::DocumentSnapshot&,
                                            const platform::CancellationToken& cancel,
                                            JobProgress& progress) {
            // Reads the captured snapshot, not the one the job passes in, because the frozen
            // index's byte ranges were taken together with it.
            return csvcommands::rewriteToBuffer(
                frozen, *snapshot, options, shared->transform, &cancel,
                [&progress](double fraction) { progress.report(fraction); });
        },
        [this, shared, snapshot, output,
         preflight](std::optional<csvcommands::InPlaceRewrite> result) {
            const std::string& title = shared->title;
            if (!result) {
                // The file shrank under the snapshot: the rows are incomplete.
                messages_.showError(csvcommands::rewriteFailed(title));
                return;
            }
            // The length tells the mode how much text the result was computed from; the
            // replacement covers that whole text as one edit.
            const auto outcome = mode_.replaceWholeText(
                snapshot->totalLength(), std::span<const uint8_t>(result->text), title, preflight);
            // Without an applied edit the old text is still there, so the delimiter, the swap list
            // and the index must stay as they are.
            if (!outcome.applied) return;
            // The rebuild below parses the new text anyway, so a reparse still pending from
            // earlier would be surplus.
            mode_.indexUpkeep().cancelScheduledReparse();
            // Must come before setDelimiter(), which replaces the value stored as `before`.
            // Turning a 1,000-byte comma table into a 980-byte tab table records comma, tab, 1000,
            // 980. Quote All Cells keeps the byte and records nothing.
            if (mode_.delimiter() && mode_.delimiter()->byte != output.byte)
                delimiterSwaps_.push_back(
                    {*mode_.delimiter(), output, snapshot->totalLength(), result->text.size()});
            // Set ahead of the rebuild, which would otherwise split the new text at the old
            // delimiter.
            mode_.indexUpkeep().setDelimiter(output);
            mode_.indexUpkeep().rebuild();
            // Runs once the rebuild has been requested, so a completion meets the new text and the
            // new delimiter.
            if (shared->completion) shared->completion();
            messages_.showMessage(
                csvcommands::inPlaceRewriteSummary(title, result->outcome, outcome.undoable));
        },
        jobOptions);
}

// Works out the names and the folder here, writes on a worker and reports through `done`, which is
// called for a failed write too, with no value. The document itself is not changed on this path.
void CSVRewrites::streamRewrite(
    std::string title, std::shared_ptr<const csv::CSVRecordIndex> frozenIndex, Snapshot snapshot,
    csv::CSVTransformer::Options options, csv::CSVTransformer::Transform transform,
    std::string label,
    std::function<void(const std::optional<csvcommands::StreamedRewrite>&, const std::string&)>
        done) {
    const std::optional<fs::path> url = text_.document()->url();
    const std::string base = csvcommands::derivedBase(url);
    const std::string name = csvcommands::derivedFileName(
        base, label, CSVTableWriter::derivedStampNow("yyyyMMdd-HHmmss"),
        csvcommands::derivedExtension(url, "csv"));
    // The display name is made from base and label alone; the time stamp goes into the file's name
    // only.
    const std::string displayName = csvcommands::derivedDisplayName(base, label);
    const auto folder = CSVTableWriter::derivedFolderNow();
    // The rewrite's outcome beside the file it wrote.
    struct Streamed {
        JobOutputFile file;
        csv::CSVTransformer::Outcome outcome;
    };
    JobOptions jobOptions;
    jobOptions.from = snapshot;
    windowJobs_.jobs().runJob(
        std::move(title),
        [frozenIndex, snapshot, options, transform = std::move(transform), folder, name](
            const storage::DocumentSnapshot&, const platform::CancellationToken& cancel,
            JobProgress& progress) {
            Streamed streamed;
            // A missing folder is not reported from the worker. The default Streamed has no file,
            // which the completion turns into the empty result that callers show as a failure.
            if (!folder) return streamed;
            auto result = csvcommands::rewriteToNewFile(
                frozenIndex, *snapshot, options, transform, *folder, name, &cancel,
                [&progress](double fraction) { progress.report(fraction); });
            if (result) streamed = {JobOutputFile(result->path), result->outcome};
            return streamed;
        },
        [displayName, done = std::move(done)](Streamed streamed) {
            std::optional<csvcommands::StreamedRewrite> written;
            // The outcome has meaning only beside a file, so the file is tested first. release()
            // then hands its path on to `done`.
            if (streamed.file)
                written = csvcommands::StreamedRewrite{streamed.file.release(), streamed.outcome};
            done(written, displayName);
        },
        jobOptions);
}

// ---------------------------------------------------------------------------
// Convert Delimiter, Normalize Column Count

void CSVRewrites::convertDelimiter(int tag) {
    // Shared by the built-in items and the custom prompt, so a typed character passes the same
    // check for the current delimiter as a menu item.
    auto convert = [this](const csv::CSVDelimiter& target) {
        // Compared by byte. Choosing Comma (44) for a comma table ends with a message, without a
        // rewrite or an undo step.
        if (mode_.delimiter() && mode_.delimiter()->byte == target.byte) {
            messages_.showMessage(csvcommands::alreadyDelimitedMessage(target));
            return;
        }
        runCSVRewrite({csvcommands::convertTitle(target), target, false, false, nullptr,
                       csvcommands::identityTransform()});
    };
    // Tags of the built-in delimiters convert at once; a tag without one, such as Custom's 0,
    // falls through to the prompt.
    if (const auto builtIn = csvcommands::delimiterForTag(tag)) {
        convert(*builtIn);
        return;
    }
    AlertRequest request;
    request.message = "Custom Delimiter";
    request.informative = "Enter a single ASCII character.";
    request.buttons = {"Convert", "Cancel"};
    request.fieldWidth = 220;
    messages_.dialogs()->runFieldAlert(
        shell_.window(), request, alive_.guard([this, convert](AlertFieldAnswer answer) {
            // Button 0 is Convert, the first in the list above. The text is parsed for that button
            // alone.
            const auto custom =
                answer.button == 0 ? csvcommands::customDelimiter(answer.text) : std::nullopt;
            if (!custom) {
                messages_.showWarning(std::string(csvcommands::kCustomDelimiterRefusal));
                return;
            }
            convert(*custom);
        }));
}

void CSVRewrites::normalizeColumnCount() {
    if (!mode_.commandGuard(true) || !mode_.index() || !mode_.delimiter()) return;
    // At least one column, so a table whose expected count is 0 still gives the dialog and the
    // transform a usable width.
    const int64_t columns = std::max<int64_t>(mode_.index()->stats().expectedColumns, 1);
    CSVRewriteDialogs::shared()->runNormalizeDialog(
        shell_.window(), columns, alive_.guard([this, columns](std::optional<bool> trim) {
            // No value means the dialog was dismissed; a contained false is a real answer and goes
            // on to the transform.
            if (!trim) return;
            // includeCountMismatched is true here, unlike in the other rewrites of this class,
            // because rows with the wrong number of fields are the very ones to be brought to
            // `columns`.
            runCSVRewrite({"Normalize Column Count", std::nullopt, false, true, nullptr,
                           csvcommands::normalizeTransform(columns, *trim)});
        }));
}

// ---------------------------------------------------------------------------
// Extract Column

void CSVRewrites::extractColumn() {
    // The guard gets false where the in-place commands pass true, since nothing is written back to
    // this document.
    if (!mode_.commandGuard(false) || !mode_.index() || !mode_.delimiter()) return;
    const auto column = mode_.selectedColumnForCommand();
    if (!column) return;
    Snapshot snapshot = std::make_shared<storage::DocumentSnapshot>(text_.document()->snapshot());
    csv::CSVTransformer::Options options;
    options.outputDelimiter = mode_.delimiter()->byte;
    options.lineEnding = text_.document()->lineEnding();
    // One label serves the progress message, the file name and the display name.
    const std::string label = csvcommands::extractLabel(*column);
    messages_.showMessage("Extracting " + label + "\u2026", true);
    const int64_t c = *column;
    // Goes to a file whatever the table's size, because the result is a new document and not a
    // replacement. Quoting and mismatched-row options keep their defaults.
    streamRewrite("Extract Column", mode_.index()->frozenView(), snapshot, options,
                  csvcommands::extractColumnTransform(c), label,
                  [this, c](const std::optional<csvcommands::StreamedRewrite>& done,
                            const std::string& displayName) {
                      if (!done) {
                          messages_.showError("Extract failed");
                          return;
                      }
                      messages_.showMessage(csvcommands::extractSummary(c, done->outcome));
                      shell_.host().openExport(done->path, displayName,
                                               text_.document()->openMode());
                  });
}

// ---------------------------------------------------------------------------
// Transpose

void CSVRewrites::transpose() {
    if (!mode_.commandGuard(true) || !mode_.index() || !mode_.delimiter()) return;
    // Checked again although the menu disables large tables, because the command reads the table's
    // present counts, not those the menu saw.
    if (const auto refusal = csvcommands::transposeRefusal(mode_.index()->stats())) {
        messages_.showWarning(*refusal);
        return;
    }
    Snapshot snapshot = std::make_shared<storage::DocumentSnapshot>(text_.document()->snapshot());
    auto frozen = mode_.index()->frozenView();
    // The delimiter and line ending are copied here so that the worker never reaches into the mode
    // or the document.
    const uint8_t delimiter = mode_.delimiter()->byte;
    const storage::LineEnding lineEnding = text_.document()->lineEnding();
    JobOptions options;
    options.from = snapshot;
    // The table is small (under the cell limit) but may hold long fields:
    // it is read and joined on a worker.
    windowJobs_.jobs().runJob(
        "Transpose",
        [frozen, snapshot, delimiter, lineEnding](const storage::DocumentSnapshot&,
                                                  const platform::CancellationToken& cancel,
                                                  JobProgress&) {
            return csvcommands::transposedTable(frozen, *snapshot, delimiter, lineEnding, &cancel);
        },
        [this, snapshot](std::optional<csvcommands::TransposedTable> table) {
            const std::string title = "Transpose";
            if (!table) {
                messages_.showError(csvcommands::rewriteFailed(title));
                return;
            }
            // The text is viewed as bytes without a copy; `table` owns it and lives until this
            // completion returns. No undo preflight is passed, unlike in runCSVRewrite().
            const auto outcome = mode_.replaceWholeText(
                snapshot->totalLength(),
                std::span(reinterpret_cast<const uint8_t*>(table->text.data()), table->text.size()),
                title);
            if (!outcome.applied) return;
            mode_.indexUpkeep().cancelScheduledReparse();
            // A full rebuild is needed because no old record survives: 3 rows of 5 columns become
            // 5 rows of 3. The delimiter stays, so no swap is recorded.
            mode_.indexUpkeep().rebuild();
            messages_.showMessage(
                csvcommands::transposedMessage(table->rows, table->columns, outcome.undoable));
        },
        options);
}

// ---------------------------------------------------------------------------
// Convert Fixed-Width to Columns

void CSVRewrites::convertFixedWidth() {
    // Repeats the menu's condition: with CSV mode active the text already counts as a table.
    if (mode_.isActive()) return;
    auto& doc = *text_.document();
    Snapshot snapshot = std::make_shared<storage::DocumentSnapshot>(doc.snapshot());
    const auto& lines = snapshot->lines();
    // The worker asks for line starts up to the last line, so a partly built line index cannot
    // serve.
    if (!lines.isComplete || lines.lineCount() < 1) {
        messages_.showWarning(std::string(csvcommands::kFixedWidthNeedsIndex));
        return;
    }
    const uint64_t total = snapshot->totalLength();
    // The sample is the first line, cut at kFixedWidthSampleBytes past the window's start. If that
    // cap is not reached, a first line of 81 bytes with its ending gives bytes 0 to 81, and a lone
    // 30-byte line ends at `total`. A missing second line start also falls back to `total`.
    const uint64_t sampleEnd =
        std::min<uint64_t>(lines.lineCount() > 1 ? lines.lineStart(1).value_or(total) : total,
                           lines.windowStart + csvcommands::kFixedWidthSampleBytes);
    // The max keeps the range from running backwards: an end before the window's start yields an
    // empty sample.
    const std::string sample = csvcommands::fixedWidthSample(
        snapshot->bytes(lines.windowStart, std::max(sampleEnd, lines.windowStart)));
    const storage::LineEnding lineEnding = doc.lineEnding();
    CSVRewriteDialogs::shared()->runFixedWidthDialog(
        shell_.window(), sample,
        alive_.guard([this, snapshot,
                      lineEnding](std::optional<csvcommands::ui::FixedWidthAnswer> answer) {
            if (!answer) return;
            const auto widths = csvcommands::parseFixedWidths(answer->widthsText);
            // Unreadable widths stop the command before any job or file exists; the user has to
            // choose it again.
            if (!widths) {
                messages_.showWarning(std::string(csvcommands::kFixedWidthBadWidths));
                return;
            }
            csvcommands::FixedWidthOptions options;
            options.widths = *widths;
            options.delimiter = csvcommands::fixedWidthDelimiter(answer->delimiterIndex);
            options.trim = answer->trim;
            options.lineEnding = lineEnding;
            // Read after the dialog has closed, so the name and its time stamp belong to the
            // conversion, not to the moment the dialog opened.
            const std::optional<fs::path> url = text_.document()->url();
            const std::string base = csvcommands::derivedBase(url);
            const std::string name = csvcommands::derivedFileName(
                base, "columns", CSVTableWriter::derivedStampNow("yyyy-MM-dd HH.mm.ss"), "csv");
            const auto folder = CSVTableWriter::derivedFolderNow();
            messages_.showMessage("Converting fixed-width\u2026", true);
            JobOptions jobOptions;
            jobOptions.from = snapshot;
            windowJobs_.jobs().runJob(
                "Convert Fixed-Width to Columns",
                [snapshot, options, name, folder](const storage::DocumentSnapshot&,
                                                  const platform::CancellationToken& cancel,
                                                  JobProgress& progress) {
                    // As in streamRewrite(), a missing folder gives an empty output file, which
                    // the completion reports as a failure.
                    if (!folder) return JobOutputFile();
                    // Presents the snapshot's lines as a count and a lookup by line number. The
                    // lookup holds the snapshot itself, so it stays valid for as long as it is
                    // used.
                    csvcommands::FixedWidthLines lines{
                        snapshot->lineCount(),
                        [snapshot](int64_t n) { return snapshot->lineStart(n); }};
                    auto result = csvcommands::streamFixedWidth(
                        lines, *snapshot, options, *folder, name, &cancel,
                        [&progress](double fraction) { progress.report(fraction); });
                    return result ? JobOutputFile(*result) : JobOutputFile();
                },
                [this, options, base](JobOutputFile written) {
                    if (!written) {
                        messages_.showError(std::string(csvcommands::kFixedWidthFailed));
                        return;
                    }
                    messages_.showMessage(csvcommands::fixedWidthSummary(options.widths.size()));
                    // release() hands over the path once the file is known to exist; `base` was
                    // captured, so a later change of the document's url does not alter the title.
                    shell_.host().openExport(written.release(), base + " (converted)",
                                             text_.document()->openMode());
                },
                jobOptions);
        }));
}

}  // namespace tavrin::window
