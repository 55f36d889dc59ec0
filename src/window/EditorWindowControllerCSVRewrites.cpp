// The CSV menu's whole-table rewrites in a window: Convert Delimiter, Quote
// All Cells, Remove Unnecessary Quotes and Normalize Column Count through one
// frame (in place as one edit up to the in-place limit, past it streamed to
// a new document when the user agrees), Extract Column (always streamed),
// Transpose (a small table, built off the main thread) and Convert
// Fixed-Width to Columns (the text view's lines to a new delimited file).
// Every walk reads a snapshot and a frozen view of the record index; an
// in-place result is dropped when the text changed meanwhile.

#include <QDateTime>

#include <algorithm>
#include <cctype>

#include "csvcommands/FixedWidth.h"
#include "csvcommands/Rewrites.h"
#include "csvcommands/ui/CSVRewriteDialogs.h"
#include "editor/TextInteraction.h"
#include "editor/ui/EditorView.h"
#include "platform/Queues.h"
#include "storage/SnapshotReader.h"
#include "window/CSVJobResults.h"
#include "window/CSVWindowMode.h"
#include "window/EditorWindowController.h"
#include "window/JobRunner.h"
#include "window/WindowDialogs.h"

namespace tavrin::window {

namespace {

using csvcommands::ui::CSVRewriteDialogs;
using Snapshot = std::shared_ptr<const storage::DocumentSnapshot>;

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char holding a UTF-8 byte can be. The streamed rewrites use the result as their label:
// "Quote All Cells" becomes "quote all cells".
std::string lowercasedASCII(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A folder function set through derivedFolder() wins over the private temporary directory. An
// empty result is not reported here: the streaming jobs turn it into an empty output, and their
// completions show the failure.
std::optional<fs::path> derivedFolderNow() {
    if (auto& folder = CSVWindowMode::derivedFolder()) return folder();
    auto temporary = platform::privateTemporaryDirectory();
    if (!temporary) return std::nullopt;
    return *temporary;
}

// The pattern counts only when no stamp function is set; a set one returns its own text whatever
// pattern the caller passed.
std::string derivedStampNow(const char* pattern) {
    if (auto& stamp = CSVWindowMode::derivedStamp()) return stamp();
    return QDateTime::currentDateTime().toString(QString::fromLatin1(pattern)).toStdString();
}

}  // namespace

// These strings must match the comparisons in performRewrite() letter for letter, trailing colon
// included. A name listed here without a branch there would do nothing when invoked.
const std::vector<std::string>& CSVWindowMode::rewriteActionNames() {
    static const std::vector<std::string> names = {
        "csvConvertDelimiter:",     "csvQuoteAllCells:", "csvRemoveUnnecessaryQuotes:",
        "csvNormalizeColumnCount:", "csvTranspose:",     "csvExtractColumn:",
        "csvConvertFixedWidth:"};
    return names;
}

// The tag matters only to Convert Delimiter, where it picks the target. An action that matches no
// branch is ignored without a message.
void CSVWindowMode::performRewrite(std::string_view action, int tag) {
    if (action == "csvConvertDelimiter:") convertDelimiter(tag);
    // No output delimiter means the current one is kept, and the identity transform leaves the
    // fields alone, so forced quoting is the one thing this request asks for.
    if (action == "csvQuoteAllCells:")
        runCSVRewrite({"Quote All Cells", std::nullopt, true, false, nullptr,
                       csvcommands::identityTransform()});
    // The same request as Quote All Cells with forced quoting off, so the quotes that remain are
    // those the writer itself finds necessary.
    if (action == "csvRemoveUnnecessaryQuotes:")
        runCSVRewrite({"Remove Unnecessary Quotes", std::nullopt, false, false, nullptr,
                       csvcommands::identityTransform()});
    if (action == "csvNormalizeColumnCount:") normalizeColumnCount();
    if (action == "csvTranspose:") transpose();
    if (action == "csvExtractColumn:") extractColumn();
    if (action == "csvConvertFixedWidth:") convertFixedWidth();
}

// ---------------------------------------------------------------------------
// The frame

void CSVWindowMode::runCSVRewrite(RewriteRequest request) {
    // The code below dereferences index_ and delimiter_ unchecked and relies on this line.
    if (!commandGuard(true) || !index_ || !delimiter_) return;
    auto& doc = *context_.document();
    // Shared rather than copied, because the worker, the job options and the completion all need
    // the same text to stay alive until the last of them is done.
    Snapshot snapshot = std::make_shared<storage::DocumentSnapshot>(doc.snapshot());
    csv::CSVTransformer::Options options;
    // Resolved to a concrete value now, since the completion needs it after the request has been
    // moved away and delimiter_ may have changed.
    const csv::CSVDelimiter output = request.outputDelimiter.value_or(*delimiter_);
    options.outputDelimiter = output.byte;
    options.lineEnding = doc.lineEnding();
    options.forceQuotes = request.forceQuotes;
    options.includeCountMismatched = request.includeCountMismatched;
    // Taken with the snapshot: edits patch the live index while the walk runs.
    auto frozen = index_->frozenView();
    // Copied before the request is moved into shared storage on either path; reading request.title
    // after that would give an unspecified string.
    const std::string title = request.title;
    // A text of exactly the limit is still rewritten in place; one byte more and it is offered as
    // a stream.
    if (static_cast<int64_t>(snapshot->totalLength()) > inPlaceLimitBytes) {
        auto shared = std::make_shared<RewriteRequest>(std::move(request));
        offerStream(title, [this, shared, frozen, snapshot, options] {
            const std::string title = shared->title;
            showMessage(csvcommands::rewriteProgress(title, true), true);
            // The lowercased title is the label, which goes into both the file name and the new
            // document's display name.
            streamRewrite(
                title, frozen, snapshot, options, shared->transform, lowercasedASCII(title),
                [this, title](const std::optional<csvcommands::StreamedRewrite>& done,
                              const std::string& displayName) {
                    // Empty covers a missing output folder as well as a rewrite that gave no
                    // result.
                    if (!done) {
                        showMessage(csvcommands::rewriteFailed(title));
                        return;
                    }
                    showMessage(csvcommands::streamedRewriteSummary(title, done->outcome));
                    // The current document's text is left as it was; the result opens beside it,
                    // in the open mode the current document has when the job ends.
                    context_.host().openExport(done->path, displayName,
                                               context_.document()->openMode());
                });
        });
        return;
    }
    showMessage(csvcommands::rewriteProgress(title, false), true);
    // Taken before the job starts and carried to replaceWholeText(), which runs only once the
    // worker is finished.
    const auto preflight = undoPreflight();
    // The completion can run after this object is gone, so it tests this token before touching a
    // member.
    std::weak_ptr<bool> alive = alive_;
    auto shared = std::make_shared<RewriteRequest>(std::move(request));
    JobOptions jobOptions;
    jobOptions.from = snapshot;
    context_.jobs().runJob(
        title,
        [shared, frozen, snapshot, options](const storage::DocumentSnapshot&,
                                            const platform::CancellationToken& cancel,
                                            JobProgress& progress) {
            // Reads the captured snapshot rather than the one the job passes in, so that the bytes
            // and the frozen index come from the same moment. Record offsets from one text would
            // cut fields wrongly in another.
            return csvcommands::rewriteToBuffer(
                frozen, *snapshot, options, shared->transform, &cancel,
                [&progress](double fraction) { progress.report(fraction); });
        },
        [this, alive, shared, snapshot, output,
         preflight](std::optional<csvcommands::InPlaceRewrite> result) {
            if (alive.expired()) return;
            const std::string& title = shared->title;
            if (!result) {
                // The file shrank under the snapshot: the rows are incomplete.
                showMessage(csvcommands::rewriteFailed(title));
                return;
            }
            // The replaced range is the whole snapshot, so its length is the old length, while
            // result->text may be longer or shorter.
            const auto outcome = replaceWholeText(
                snapshot->totalLength(), std::span<const uint8_t>(result->text), title, preflight);
            // Leaving here keeps delimiter_, the grid and the index describing the old text, which
            // is still the one in the document.
            if (!outcome.applied) return;
            // The full rebuild below makes a pending reparse redundant. Cancelling after the
            // replacement also catches a timer that the edit itself has set.
            cancelScheduledReparse();
            // Must come before delimiter_ is overwritten, as it records the old value. Turning a
            // 900-byte comma table into tabs at 880 bytes pushes {comma, tab, 900, 880}; a quoting
            // rewrite keeps the byte and pushes nothing.
            if (delimiter_ && delimiter_->byte != output.byte)
                delimiterSwaps.push_back(
                    {*delimiter_, output, snapshot->totalLength(), result->text.size()});
            // Set before rebuildIndex(), so the new text is not parsed with the delimiter it no
            // longer uses.
            delimiter_ = output;
            if (grid_) grid_->spillDelimiter = output.byte;
            rebuildIndex();
            // Called only for an applied in-place rewrite, after the delimiter and the index have
            // been dealt with.
            if (shared->completion) shared->completion();
            showMessage(
                csvcommands::inPlaceRewriteSummary(title, result->outcome, outcome.undoable));
        },
        jobOptions);
}

// Clearing the handle makes a second call harmless and keeps a cancelled timer from looking
// pending.
void CSVWindowMode::cancelScheduledReparse() {
    if (reparseTimer_) {
        platform::mainLoop().cancel(*reparseTimer_);
        reparseTimer_.reset();
    }
}

// Names and folder are settled here, before the job starts, and the worker gets them by value.
// While this object lives, the completion calls done once for success or failure, with an empty
// result meaning failure.
void CSVWindowMode::streamRewrite(
    std::string title, std::shared_ptr<const csv::CSVRecordIndex> frozenIndex, Snapshot snapshot,
    csv::CSVTransformer::Options options, csv::CSVTransformer::Transform transform,
    std::string label,
    std::function<void(const std::optional<csvcommands::StreamedRewrite>&, const std::string&)>
        done) {
    const std::optional<fs::path> url = context_.document()->url();
    const std::string base = csvcommands::derivedBase(url);
    const std::string name = csvcommands::derivedFileName(
        base, label, derivedStampNow("yyyyMMdd-HHmmss"), csvcommands::derivedExtension(url, "csv"));
    // Unlike the file name, the display name gets no time stamp.
    const std::string displayName = csvcommands::derivedDisplayName(base, label);
    const auto folder = derivedFolderNow();
    std::weak_ptr<bool> alive = alive_;
    // The rewrite's outcome beside the file it wrote.
    struct Streamed {
        // Holds the written file's path until the completion releases it.
        JobOutputFile file;
        csv::CSVTransformer::Outcome outcome;
    };
    JobOptions jobOptions;
    jobOptions.from = snapshot;
    context_.jobs().runJob(
        std::move(title),
        [frozenIndex, snapshot, options, transform = std::move(transform), folder, name](
            const storage::DocumentSnapshot&, const platform::CancellationToken& cancel,
            JobProgress& progress) {
            Streamed streamed;
            // A default Streamed has an empty file, so a missing folder reaches done the same way
            // as a failed rewrite.
            if (!folder) return streamed;
            auto result = csvcommands::rewriteToNewFile(
                frozenIndex, *snapshot, options, transform, *folder, name, &cancel,
                [&progress](double fraction) { progress.report(fraction); });
            if (result) streamed = {JobOutputFile(result->path), result->outcome};
            return streamed;
        },
        [alive, displayName, done = std::move(done)](Streamed streamed) {
            if (alive.expired()) return;
            std::optional<csvcommands::StreamedRewrite> written;
            // The file is released only after the alive check, when there is a receiver to take
            // the path over.
            if (streamed.file)
                written = csvcommands::StreamedRewrite{streamed.file.release(), streamed.outcome};
            done(written, displayName);
        },
        jobOptions);
}

// ---------------------------------------------------------------------------
// Convert Delimiter, Normalize Column Count

void CSVWindowMode::convertDelimiter(int tag) {
    // Only the delimiter bytes are compared: a comma table asked to become a comma table shows a
    // message and leaves the text unedited. With no current delimiter the request goes on to
    // runCSVRewrite(), which returns at its own guard.
    auto convert = [this](const csv::CSVDelimiter& target) {
        if (delimiter_ && delimiter_->byte == target.byte) {
            showMessage(csvcommands::alreadyDelimitedMessage(target));
            return;
        }
        runCSVRewrite({csvcommands::convertTitle(target), target, false, false, nullptr,
                       csvcommands::identityTransform()});
    };
    // A tag with a built-in delimiter converts at once; any other tag leads to the question below.
    if (const auto builtIn = csvcommands::delimiterForTag(tag)) {
        convert(*builtIn);
        return;
    }
    AlertRequest request;
    request.message = "Custom Delimiter";
    request.informative = "Enter a single ASCII character.";
    // The order is significant: the answer handler takes button 0 as Convert.
    request.buttons = {"Convert", "Cancel"};
    request.fieldWidth = 220;
    std::weak_ptr<bool> alive = alive_;
    context_.dialogs()->runFieldAlert(
        context_.window(), request, [this, alive, convert](AlertFieldAnswer answer) {
            if (alive.expired()) return;
            const auto custom =
                answer.button == 0 ? csvcommands::customDelimiter(answer.text) : std::nullopt;
            if (!custom) {
                showMessage(std::string(csvcommands::kCustomDelimiterRefusal));
                return;
            }
            convert(*custom);
        });
}

void CSVWindowMode::normalizeColumnCount() {
    if (!commandGuard(true) || !index_ || !delimiter_) return;
    // At least one column, so an expected count of 0 becomes 1. The value is captured, so the
    // count shown in the dialog is the one the transform uses even if the index changes while it
    // is open.
    const int64_t columns = std::max<int64_t>(index_->stats().expectedColumns, 1);
    std::weak_ptr<bool> alive = alive_;
    CSVRewriteDialogs::shared()->runNormalizeDialog(
        context_.window(), columns, [this, alive, columns](std::optional<bool> trim) {
            // An empty answer means the dialog gave no choice; false is a real answer and goes on
            // without trimming.
            if (alive.expired() || !trim) return;
            // runCSVRewrite() checks the guard again and takes its snapshot now, so edits made
            // while the dialog was open are included.
            runCSVRewrite({"Normalize Column Count", std::nullopt, false, true, nullptr,
                           csvcommands::normalizeTransform(columns, *trim)});
        });
}

// ---------------------------------------------------------------------------
// Extract Column

void CSVWindowMode::extractColumn() {
    if (!commandGuard(false) || !index_ || !delimiter_) return;
    const auto column = selectedColumnForCommand();
    if (!column) return;
    Snapshot snapshot =
        std::make_shared<storage::DocumentSnapshot>(context_.document()->snapshot());
    csv::CSVTransformer::Options options;
    options.outputDelimiter = delimiter_->byte;
    options.lineEnding = context_.document()->lineEnding();
    const std::string label = csvcommands::extractLabel(*column);
    showMessage("Extracting " + label + "\u2026", true);
    // A copy, so the summary names the column extracted even if the selection has moved by then.
    const int64_t c = *column;
    // The frozen view is taken in the same call as the snapshot above, with no edit between them,
    // so record offsets and bytes agree.
    streamRewrite("Extract Column", index_->frozenView(), snapshot, options,
                  csvcommands::extractColumnTransform(c), label,
                  [this, c](const std::optional<csvcommands::StreamedRewrite>& done,
                            const std::string& displayName) {
                      if (!done) {
                          showMessage("Extract failed");
                          return;
                      }
                      showMessage(csvcommands::extractSummary(c, done->outcome));
                      context_.host().openExport(done->path, displayName,
                                                 context_.document()->openMode());
                  });
}

// ---------------------------------------------------------------------------
// Transpose

void CSVWindowMode::transpose() {
    if (!commandGuard(true) || !index_ || !delimiter_) return;
    // Judged from the index statistics alone, so a table that is too large is turned down before a
    // job is started.
    if (const auto refusal = csvcommands::transposeRefusal(index_->stats())) {
        showMessage(*refusal);
        return;
    }
    Snapshot snapshot =
        std::make_shared<storage::DocumentSnapshot>(context_.document()->snapshot());
    auto frozen = index_->frozenView();
    // Copied for the worker, which must not read delimiter_ while the main thread may change it.
    const uint8_t delimiter = delimiter_->byte;
    const storage::LineEnding lineEnding = context_.document()->lineEnding();
    std::weak_ptr<bool> alive = alive_;
    JobOptions options;
    options.from = snapshot;
    // The table is small (under the cell limit) but may hold long fields:
    // it is read and joined on a worker.
    context_.jobs().runJob(
        "Transpose",
        [frozen, snapshot, delimiter, lineEnding](const storage::DocumentSnapshot&,
                                                  const platform::CancellationToken& cancel,
                                                  JobProgress&) {
            return csvcommands::transposedTable(frozen, *snapshot, delimiter, lineEnding, &cancel);
        },
        [this, alive, snapshot](std::optional<csvcommands::TransposedTable> table) {
            if (alive.expired()) return;
            const std::string title = "Transpose";
            if (!table) {
                showMessage(csvcommands::rewriteFailed(title));
                return;
            }
            // The span views the table's own text without copying it, so the table has to outlive
            // this call.
            const auto outcome = replaceWholeText(
                snapshot->totalLength(),
                std::span(reinterpret_cast<const uint8_t*>(table->text.data()), table->text.size()),
                title);
            if (!outcome.applied) return;
            // As in runCSVRewrite(), except that delimiter_ stays: the table was joined with the
            // delimiter it already had.
            cancelScheduledReparse();
            rebuildIndex();
            showMessage(
                csvcommands::transposedMessage(table->rows, table->columns, outcome.undoable));
        },
        options);
}

// ---------------------------------------------------------------------------
// Convert Fixed-Width to Columns

void CSVWindowMode::convertFixedWidth() {
    // Meant for plain text: once the CSV mode is active the command does nothing.
    if (isActive()) return;
    auto& doc = *context_.document();
    Snapshot snapshot = std::make_shared<storage::DocumentSnapshot>(doc.snapshot());
    const auto& lines = snapshot->lines();
    // The conversion walks lines by their starts, so a partial line index would leave out the end
    // of the text.
    if (!lines.isComplete || lines.lineCount() < 1) {
        showMessage(std::string(csvcommands::kFixedWidthNeedsIndex));
        return;
    }
    const uint64_t total = snapshot->totalLength();
    // The sample is the first line, cut at kFixedWidthSampleBytes. If that were 200, an 80-byte
    // first line would end the sample at 80, and a single 5000-byte line would end it at 200, both
    // counted from a window start of 0.
    const uint64_t sampleEnd =
        std::min<uint64_t>(lines.lineCount() > 1 ? lines.lineStart(1).value_or(total) : total,
                           lines.windowStart + csvcommands::kFixedWidthSampleBytes);
    // The max keeps the range from running backwards when the computed end lies before the window
    // start; it is then empty.
    const std::string sample = csvcommands::fixedWidthSample(
        snapshot->bytes(lines.windowStart, std::max(sampleEnd, lines.windowStart)));
    const storage::LineEnding lineEnding = doc.lineEnding();
    std::weak_ptr<bool> alive = alive_;
    // The callback keeps the snapshot, so the conversion reads the text as it was when the dialog
    // opened.
    CSVRewriteDialogs::shared()->runFixedWidthDialog(
        context_.window(), sample,
        [this, alive, snapshot,
         lineEnding](std::optional<csvcommands::ui::FixedWidthAnswer> answer) {
            if (alive.expired() || !answer) return;
            const auto widths = csvcommands::parseFixedWidths(answer->widthsText);
            // Widths that cannot be parsed end the command before a file is named or a job
            // started.
            if (!widths) {
                showMessage(std::string(csvcommands::kFixedWidthBadWidths));
                return;
            }
            csvcommands::FixedWidthOptions options;
            options.widths = *widths;
            options.delimiter = csvcommands::fixedWidthDelimiter(answer->delimiterIndex);
            options.trim = answer->trim;
            options.lineEnding = lineEnding;
            const std::optional<fs::path> url = context_.document()->url();
            const std::string base = csvcommands::derivedBase(url);
            const std::string name = csvcommands::derivedFileName(
                base, "columns", derivedStampNow("yyyy-MM-dd HH.mm.ss"), "csv");
            const auto folder = derivedFolderNow();
            showMessage("Converting fixed-width\u2026", true);
            std::weak_ptr<bool> stillAlive = alive_;
            JobOptions jobOptions;
            jobOptions.from = snapshot;
            context_.jobs().runJob(
                "Convert Fixed-Width to Columns",
                [snapshot, options, name, folder](const storage::DocumentSnapshot&,
                                                  const platform::CancellationToken& cancel,
                                                  JobProgress& progress) {
                    if (!folder) return JobOutputFile();
                    // The lookup holds its own reference to the snapshot, so the line starts stay
                    // readable for as long as the conversion uses them.
                    csvcommands::FixedWidthLines lines{
                        snapshot->lineCount(),
                        [snapshot](int64_t n) { return snapshot->lineStart(n); }};
                    auto result = csvcommands::streamFixedWidth(
                        lines, *snapshot, options, *folder, name, &cancel,
                        [&progress](double fraction) { progress.report(fraction); });
                    return result ? JobOutputFile(*result) : JobOutputFile();
                },
                [this, stillAlive, options, base](JobOutputFile written) {
                    if (stillAlive.expired()) return;
                    if (!written) {
                        showMessage(std::string(csvcommands::kFixedWidthFailed));
                        return;
                    }
                    // The column count reported is the number of widths entered, which is why the
                    // completion keeps the options.
                    showMessage(csvcommands::fixedWidthSummary(options.widths.size()));
                    // Only the document's shown name gets this suffix; the file on disk is named
                    // from the "columns" label and the stamp.
                    context_.host().openExport(written.release(), base + " (converted)",
                                               context_.document()->openMode());
                },
                jobOptions);
        });
}

}  // namespace tavrin::window
