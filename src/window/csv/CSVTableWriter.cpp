// How the CSV commands hand over a new table (see CSVTableWriter.h).

#include "window/csv/CSVTableWriter.h"
#include "csvui/CSVGridView.h"
#include "window/csv/CSVIndexUpkeep.h"

#include <QDateTime>

#include <cctype>
#include <span>

#include <QMainWindow>
#include "csvcommands/RowOrder.h"
#include "document/TavrinDocument.h"
#include "platform/Paths.h"
#include "text/AsciiCase.h"
#include "window/DocumentJobs.h"
#include "window/StatusBarView.h"
#include "window/WindowDialogs.h"
#include "window/WindowHost.h"
#include "window/csv/CSVTableCommands.h"
#include "window/csv/CSVWindowMode.h"

namespace tavrin::window {

namespace fs = std::filesystem;

namespace {

using Snapshot = std::shared_ptr<const storage::DocumentSnapshot>;

}  // namespace

// Stores the ports as references only, so the mode and the four ports must outlive this object and
// every job callback that captures it.
CSVTableWriter::CSVTableWriter(CSVWindowMode& mode, WindowText& text, WindowMessages& messages,
                               WindowJobs& jobs, WindowShell& shell)
    : mode_(mode), text_(text), messages_(messages), windowJobs_(jobs), shell_(shell) {}

CSVTableWriter::~CSVTableWriter() {}

// Returns a reference to a function-local static, so assigning through it sets one override for
// the whole process, shared by every window's writer. It starts empty, which derivedFolderNow()
// reads as "no override".
std::function<std::optional<fs::path>()>& CSVTableWriter::derivedFolder() {
    static std::function<std::optional<fs::path>()> folder;
    return folder;
}

std::function<std::string()>& CSVTableWriter::derivedStamp() {
    static std::function<std::string()> stamp;
    return stamp;
}

std::optional<fs::path> CSVTableWriter::derivedFolderNow() {
    // A set override decides alone: when it returns no folder, that result goes to the caller and
    // the private temporary folder isn't tried.
    if (auto& folder = derivedFolder()) return folder();
    auto temporary = platform::privateTemporaryDirectory();
    if (!temporary) return std::nullopt;
    return *temporary;
}

// With an override in place `pattern` is ignored. Otherwise the stamp is local time: 5 March 2024,
// 14:07:09 gives "20240305-140709" with the default pattern.
std::string CSVTableWriter::derivedStampNow(const char* pattern) {
    if (auto& stamp = derivedStamp()) return stamp();
    return QDateTime::currentDateTime().toString(QString::fromLatin1(pattern)).toStdString();
}

void CSVTableWriter::offerStream(const std::string& operation, std::function<void()> stream) {
    const auto texts = csvcommands::streamOfferTexts(operation);
    AlertRequest request;
    request.message = texts.message;
    request.informative = texts.informative;
    request.buttons = texts.buttons;
    request.informational = true;
    // The command's work so far ("Sorting…", "Scanning for duplicates…") is
    // done: its banner goes now, so that a Cancel leaves nothing behind and
    // the stream puts up its own.
    if (text_.statusBar()) text_.statusBar()->clearMessage();
    // The call's outcome arrives in the callback, so `stream` must own whatever it needs by then.
    messages_.dialogs()->runAlert(shell_.window(), request,
                                  alive_.guard([stream = std::move(stream)](int answer) {
                                      // Only answer 0 starts the stream; any other answer ends the
                                      // command with the document unchanged.
                                      if (answer == 0) stream();
                                  }));
}

// Builds the whole reordered text in a job, then swaps it in as one edit. `order` refers to
// records of `frozenIndex`, which in turn describes the bytes of `snapshot`, so all three must
// stem from the same state of the document.
void CSVTableWriter::applyRowOrder(std::vector<int64_t> order,
                                   std::shared_ptr<const csv::CSVRecordIndex> frozenIndex,
                                   Snapshot snapshot, std::string description, std::string summary,
                                   std::optional<document::UndoPreflight> preflight,
                                   std::function<void()> completion) {
    // Read here and copied into the job, so the work never touches the live document.
    const storage::LineEnding lineEnding = text_.document()->lineEnding();
    JobOptions options;
    options.from = snapshot;
    windowJobs_.jobs().runJob(
        description,
        [order = std::move(order), frozenIndex, snapshot, lineEnding](
            const storage::DocumentSnapshot&, const platform::CancellationToken& cancel,
            JobProgress&) {
            return csvcommands::buildRowOrderText(order, *frozenIndex, *snapshot, lineEnding,
                                                  &cancel);
        },
        [this, snapshot, description, summary, preflight,
         completion = std::move(completion)](std::optional<std::vector<uint8_t>> text) {
            if (!text) {
                // The file shrank under the snapshot: the rows are incomplete.
                messages_.showError(description + " failed \u2014 couldn't read the document");
                return;
            }
            // The length replaced is the snapshot's, matching the text the new rows were built
            // from.
            const auto outcome = mode_.replaceWholeText(
                snapshot->totalLength(), std::span<const uint8_t>(*text), description, preflight);
            // A refused edit stops here: the index stays as it was, and neither `completion` nor
            // the summary follows.
            if (!outcome.applied) return;
            // The full rebuild below covers the new text, so a reparse still waiting from an
            // earlier edit is dropped first.
            mode_.indexUpkeep().cancelScheduledReparse();
            mode_.indexUpkeep().rebuild();
            if (auto* grid = mode_.grid()) {
                // The indicator is read before `completion` runs, so a sort must be remembered
                // before that to show in the header here.
                grid->setHeaderSortIndicator(mode_.tableCommands().headerSort());
                grid->update();
            }
            // Runs after the rebuild, so it can rely on the index of the new row order; it's
            // skipped on every failure path.
            if (completion) completion();
            messages_.showMessage(summary + std::string(csvcommands::undoSuffix(outcome.undoable)));
        },
        options);
}

// Leaves the current document untouched: names and folder are settled up front, the job writes the
// file, and the return opens it.
void CSVTableWriter::streamRowOrder(std::vector<int64_t> order,
                                    std::shared_ptr<const csv::CSVRecordIndex> frozenIndex,
                                    Snapshot snapshot, std::string description,
                                    std::string summary) {
    const storage::LineEnding lineEnding = text_.document()->lineEnding();
    const std::optional<fs::path> url = text_.document()->url();
    const std::string base = csvcommands::derivedBase(url);
    // One label serves both the file name and the display name; "Sort Rows" becomes "sort rows",
    // while non-ASCII letters keep their case.
    const std::string label = text::asciiLowercased(description);
    const std::string name = csvcommands::derivedFileName(
        base, label, derivedStampNow(), csvcommands::derivedExtension(url, "csv"));
    const auto folder = derivedFolderNow();
    JobOptions options;
    options.from = snapshot;
    windowJobs_.jobs().runJob(
        description,
        [order = std::move(order), frozenIndex, snapshot, lineEnding, name, folder](
            const storage::DocumentSnapshot&, const platform::CancellationToken& cancel,
            JobProgress&) {
            // A missing folder yields an empty output, so it ends in the same error message as a
            // failed write.
            if (!folder) return JobOutputFile();
            auto result = csvcommands::streamRowOrder(order, *frozenIndex, *snapshot, lineEnding,
                                                      *folder, name, &cancel);
            return result ? JobOutputFile(*result) : JobOutputFile();
        },
        [this, description, summary, base, label](JobOutputFile written) {
            if (!written) {
                messages_.showError(description + " failed \u2014 couldn't write the new document");
                return;
            }
            messages_.showMessage(summary + " \u2192 new document");
            // release() gives the written file up to the host, so `written` must not be used
            // afterwards. The open mode is taken from the document as it is now, unlike the line
            // ending, which was fixed when the job started.
            shell_.host().openExport(written.release(),
                                     csvcommands::derivedDisplayName(base, label),
                                     text_.document()->openMode());
        },
        options);
}

}  // namespace tavrin::window
